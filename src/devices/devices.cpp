/*
 * Runs the device service: one detached thread owns the table of known devices and takes bus
 * messages one at a time, running each handler under Locker. Device reports and offline notices
 * arrive as JSON text; they update the table and fan out to the config channel, the broadcast
 * event stream and socket messages. Control and broadcast requests become MQTT commands, published
 * only to online devices. GetTargetBroadcastDev and IsTrdpartDevice read the table from other
 * threads under the same lock, while GetDeviceIpaddr and DeviceIpcallOnhook go through the bus.
 */
#include "devices/devices.h"

#include "common/log.h"
#include "db/store.h"
#include "model/records.h"
#include "mqclient/mqclient.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <thread>

namespace kor::devices {
namespace {

namespace json = boost::json;

// The payload of an offline notice; only the device id is read.
struct OfflineNotice {
    std::string DeviceID;
};
constexpr auto FieldsOf(const OfflineNotice*) { return std::make_tuple(F(&OfflineNotice::DeviceID, "DeviceID", nullptr)); }

std::shared_ptr<spdlog::logger> Logger() {
    static const auto logger = log::Named("device");
    return logger;
}

// Each device has its own topic, the control prefix followed by its id; the object is serialized
// in its member order.
void PublishCommand(const std::string& id, const json::object& command) {
    mqclient::MClient().Publish(mqclient::kTopicDeviceControl + id, json::serialize(command));
}

// Copies the members in ascending key order, so {"taskid":"t1","state":"start"} is sent as
// {"state":"start","taskid":"t1"} whatever order the requester built it in.
json::object SortedByKey(const json::object& table) {
    std::vector<const json::key_value_pair*> members;
    for (const auto& member : table) members.push_back(&member);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
    json::object sorted;
    for (const auto* member : members) sorted[member->key()] = member->value();
    return sorted;
}

std::string TextEntry(const json::object& table, std::string_view key) {
    const json::value* v = table.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

DevSrvT& DevSrv() {
    static auto* service = new DevSrvT;  // its thread runs for the life of the process
    return *service;
}

// Each device node in the section collection becomes a device with only its id and name, so it
// counts as offline until it reports an address. Without a session, or when the query fails, the
// list is empty; nodes that do not decode are skipped.
std::vector<DeviceT> GetDeviceList() {
    std::vector<DeviceT> devices;
    auto session = db::GetSession();
    if (!session) return devices;
    auto nodes = (*session)->Find(model::kSectionCollection, {{"type", "device"}});
    if (!nodes) return devices;
    for (const auto& document : *nodes) {
        auto node = model::FromDocument<model::Section>(document);
        if (!node) continue;
        baseInfoT base;
        base.Name = node->Name;
        devices.push_back({.DeviceID = node->Id, .Base = std::move(base)});
    }
    return devices;
}

void Initialize() {
    std::thread([] { DevSrv().Run(); }).detach();
}

void DevSrvT::Run() {
    {
        // The table and handler map are filled before the queue is created and registered, and
        // msgMap is not written again after this block, so the loop reads it without the lock.
        std::lock_guard lock(Locker);
        for (auto& device : GetDeviceList()) {
            std::string id = device.DeviceID;
            mDevice.insert_or_assign(std::move(id), std::move(device));
        }
        msgMap = {
            {bus::MSG_DEVICE_STATE, &DevSrvT::onDeviceState},
            {bus::MSG_DEVICE_OFF_LINE, &DevSrvT::onDeviceOffline},
            {bus::MSG_DEVICE_BROADCAST, &DevSrvT::OnDeviceBroadcast},
            {bus::MSG_GET_DEVICE_STATE, &DevSrvT::onGetDeviceState},
            {bus::MSG_DEVICE_CONTROL, &DevSrvT::onDeviceControl},
        };
    }
    auto queue = std::make_shared<bus::DeviceQueue>(bus::kDeviceChanLen);
    bus::SetDevMsgRever(queue);
    for (;;) {
        bus::Message message = queue->pop();
        auto handler = msgMap.find(message.MsgID);
        if (handler == msgMap.end()) {
            // A request nobody handles still gets its one answer, so that its sender does not wait for ever.
            if (message.Resp) message.Resp->push(std::any());
            continue;
        }
        // Holding Locker for the whole handler keeps GetTargetBroadcastDev and IsTrdpartDevice
        // from seeing the table mid-change.
        std::lock_guard lock(Locker);
        (this->*handler->second)(message.Arg, message.Resp);
    }
}

DeviceT* DevSrvT::OnlineDevice(const std::string& id) {
    auto found = mDevice.find(id);
    return found != mDevice.end() && found->second.Online() ? &found->second : nullptr;
}

void DevSrvT::onDeviceState(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&) {
    const auto* payload = std::any_cast<std::string>(&arg);
    if (!payload) return;
    auto decoded = model::FromJsonText<DeviceT>(*payload);
    if (!decoded) {
        Logger()->error("Parser device failed{}", decoded.error());
        return;
    }
    DeviceT& report = *decoded;
    if (report.DeviceID.empty()) return;

    auto known = mDevice.find(report.DeviceID);
    if (known != mDevice.end()) {
        if (!known->second.Base) return;
        if (report.Base && report.Base->Name != known->second.Base->Name)
            bus::ConfigChan().push({{"type", "update"}, {"id", report.DeviceID}, {"name", report.Base->Name}});
    } else {
        // A device the table does not know is admitted only by a full report.
        if (!report.Base || !report.Scenario) return;
        // The new entry copies the whole report, including Platform, Iot and Scenario; a name
        // differing from the stored one is pushed to the config channel as an update instead.
        known = mDevice.emplace(report.DeviceID, report).first;
        bus::ConfigChan().push({{"type", "insert"}, {"id", report.DeviceID}, {"name", report.Base->Name}});
    }
    DeviceT& stored = known->second;

    // Only Trdpart, Base, Ipcall and Broadcast of a known device are replaced, and only when the
    // report carries them; its Platform, Iot and Scenario are never merged.
    if (report.Trdpart) stored.Trdpart = report.Trdpart;
    if (report.Base) stored.Base = report.Base;
    if (report.Ipcall) {
        // Runs before the store because TrackIpCall may clear the report's call state; the stored
        // state is then cleared too, and the socket message carries none.
        TrackIpCall(report);
        stored.Ipcall = report.Ipcall;
    }
    if (report.Broadcast) {
        stored.Broadcast = report.Broadcast;
        const BroadcastState& b = *report.Broadcast;
        // An empty state counts as a stop; any state other than "start" and "stop" posts no event.
        if (b.State == "stop" || b.State.empty())
            bus::PostBroadcastEventFromDevice({{"type", "broadcast/stop"}, {"id", report.DeviceID}});
        else if (b.State == "start")
            bus::PostBroadcastEventFromDevice({{"type", "broadcast/start"},
                                               {"id", report.DeviceID},
                                               {"taskid", b.TaskId},
                                               {"taskname", b.TaskName}});
    }
    // The socket message carries the report as received, after TrackIpCall, not the merged entry.
    bus::PostSocketMsg({"device/state", model::ToJson(report)});
}

// Only one device may be in an IP call; the others' call states are hidden.
void DevSrvT::TrackIpCall(DeviceT& report) {
    const std::string& state = report.Ipcall->State;
    // Example: with the slot empty, device A reports "offhook" and takes it; B's call states are
    // then dropped until A reports "idle" or goes offline.
    if (IpCallDevice.empty()) {
        if (state == "offhook" || state == "talking") IpCallDevice = report.DeviceID;
    } else if (IpCallDevice == report.DeviceID) {
        if (state == "idle") IpCallDevice.clear();
    } else {
        report.Ipcall.reset();
    }
}

void DevSrvT::onDeviceOffline(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&) {
    const auto* payload = std::any_cast<std::string>(&arg);
    if (!payload) return;
    auto notice = model::FromJsonText<OfflineNotice>(*payload);
    if (!notice) {
        Logger()->error("Parser device failed  {}", notice.error());
        return;
    }
    // Unknown ids are ignored. For a known device this frees the call slot and clears its address
    // and platforms, so Online() turns false and commands skip it until it reports an address
    // again.
    auto known = mDevice.find(notice->DeviceID);
    if (known == mDevice.end()) return;
    if (IpCallDevice == notice->DeviceID) IpCallDevice.clear();
    bus::PostBroadcastEventFromDevice({{"type", "broadcast/offline"}, {"id", notice->DeviceID}});
    if (known->second.Base) known->second.Base->IPaddr = {};
    known->second.Platform.reset();
    bus::PostSocketMsg({"device/offline", json::object{{"DeviceID", notice->DeviceID}}});
}

void DevSrvT::onDeviceControl(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&) {
    const auto* request = std::any_cast<DeviceCtrlReq>(&arg);
    if (!request || !request->Devices) return;
    json::object command;
    const std::pair<const char*, const std::optional<json::value>*> parts[] = {
        {"system", &request->System}, {"platform", &request->Platform}, {"ipcall", &request->IpCall},
        {"iot", &request->Iot},       {"broadcast", &request->Broadcast}};
    // Only the parts present in the request go into the command. The same command goes to each
    // listed device that is online; offline and unknown ids are skipped silently.
    for (const auto& [key, value] : parts)
        if (*value) command[key] = **value;
    for (const auto& id : *request->Devices)
        if (OnlineDevice(id)) PublishCommand(id, command);
}

void DevSrvT::OnDeviceBroadcast(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&) {
    const auto* request = std::any_cast<DeviceCtrlReq>(&arg);
    if (!request || !request->Devices || !request->Broadcast) return;
    const json::object* table = request->Broadcast->if_object();
    // The request is dropped unless its broadcast part is an object with string "state" and
    // "taskid".
    if (!table || !table->contains("state") || !table->contains("taskid") || !table->at("state").is_string() ||
        !table->at("taskid").is_string())
        return;
    const std::string state = TextEntry(*table, "state");
    const std::string taskId = TextEntry(*table, "taskid");
    const json::object command{{"broadcast", SortedByKey(*table)}};

    for (const auto& id : *request->Devices) {
        DeviceT* device = OnlineDevice(id);
        if (!device) continue;
        const auto& playing = device->Broadcast;
        // A start goes to every online device listed. Any other state goes only to a device
        // playing that same task, so a stop for t1 is not sent to a device playing t2.
        if (state == "start") {
            // A device plays one task at a time: stop the other one first.
            if (playing && playing->State == "start" && playing->TaskId != taskId) {
                const BroadcastState stop{.TaskId = playing->TaskId, .State = "stop", .TaskName = playing->TaskName};
                PublishCommand(id, {{"broadcast", model::ToJson(stop)}});
            }
            PublishCommand(id, command);
        } else if (playing && playing->State != "stop" && !playing->State.empty() && playing->TaskId == taskId) {
            PublishCommand(id, command);
        }
    }
}

void DevSrvT::onGetDeviceState(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>& resp) {
    std::vector<DeviceT> found;
    // Unknown ids are left out, so the answer can be shorter than the request; offline devices are
    // still returned.
    if (const auto* request = std::any_cast<DeviceStateReq>(&arg); request && request->Devices)
        for (const auto& id : *request->Devices)
            if (auto known = mDevice.find(id); known != mDevice.end()) found.push_back(known->second);
    if (resp) resp->push(std::move(found));
}

// Copies only the id, base and broadcast state of the online devices among ids, for callers
// outside the service thread.
std::map<std::string, DeviceT> DevSrvT::GetTargetBroadcastDev(const std::vector<std::string>& ids) {
    std::map<std::string, DeviceT> targets;
    std::lock_guard lock(Locker);
    for (const auto& id : ids)
        if (const DeviceT* device = OnlineDevice(id))
            targets[id] = DeviceT{.DeviceID = id, .Base = device->Base, .Broadcast = device->Broadcast};
    return targets;
}

bool DevSrvT::IsTrdpartDevice(const std::string& id) {
    std::lock_guard lock(Locker);
    auto known = mDevice.find(id);
    return known != mDevice.end() && known->second.Trdpart.value_or(false);
}

std::optional<IpAddress> GetDeviceIpaddr(const std::string& id) {
    DeviceStateReq request{.Devices = std::vector<std::string>{id}};
    // The answer must hold exactly this one device and it must be online; an unknown or offline
    // id, or an answer of another type, gives nothing.
    std::any reply = bus::RequestDevice(bus::MSG_GET_DEVICE_STATE, std::move(request));
    const auto* devices = std::any_cast<std::vector<DeviceT>>(&reply);
    if (!devices || devices->size() != 1) return std::nullopt;
    const DeviceT& device = devices->front();
    if (!device.Online()) return std::nullopt;
    return device.Base->IPaddr;
}

void DeviceIpcallOnhook(const std::string& id, const std::string& callId) {
    DeviceCtrlReq request{.Devices = std::vector<std::string>{id},
                          .IpCall = json::object{{"type", "server"}, {"state", "talkstop"}, {"callid", callId}}};
    // Posted without a reply queue; the stop command is sent only if the device is online when the
    // service handles it.
    bus::PostDeviceMessage({bus::MSG_DEVICE_CONTROL, std::move(request), nullptr});
}

}  // namespace kor::devices
