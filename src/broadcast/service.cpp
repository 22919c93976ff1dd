/*
 * Keeps two tables under Locker: PlayTaskInfo, the running tasks with their player, port and
 * current item, and PlayInfo, each device's list of tasks that include it, with the one it should
 * hear at the back. Play claims a port, creates a player, enlists every receiver and posts start
 * messages on the device queue. The player's OnState and OnMedia callbacks report back, and a
 * "stop" state removes the task from both tables. A detached thread runs DoMsg, which reads device
 * reports from the broadcast queue and brings each device back to its first-priority task.
 */
#include "broadcast/service.h"

#include "api/task.h"
#include "common/bus.h"
#include "devices/devices.h"
#include "model/model.h"

#include <algorithm>
#include <set>
#include <thread>

namespace kor::broadcast {
namespace {

namespace json = boost::json;

// The start message carries the address of `first`, the device's first-priority task, which need
// not be the task being started; the address is the broadcast group followed by the port, so port
// 10501 gives "<group>:10501".
void PostStart(const std::string& deviceId, const BroadcastInfo& first) {
    devices::DeviceCtrlReq request{.Devices = std::vector<std::string>{deviceId},
                                   .Broadcast = json::object{{"taskid", first.TaskId},
                                                             {"taskname", first.TaskName},
                                                             {"state", "start"},
                                                             {"addr", std::string(kBroadcastGroup) + ":" +
                                                                          std::to_string(first.Port)}}};
    // Posting waits while the device queue is full and is dropped before the device service has
    // published its queue; Resp is null, so no reply is awaited.
    bus::PostDeviceMessage({bus::MSG_DEVICE_BROADCAST, std::move(request), nullptr});
}

// A stop carries no address, and one message covers every device in the list.
void PostStop(std::vector<std::string> deviceIds, const std::string& taskId, const std::string& taskName) {
    devices::DeviceCtrlReq request{
        .Devices = std::move(deviceIds),
        .Broadcast = json::object{{"taskid", taskId}, {"taskname", taskName}, {"state", "stop"}}};
    bus::PostDeviceMessage({bus::MSG_DEVICE_BROADCAST, std::move(request), nullptr});
}

// Resumes a paused player, or starts one whose worker has not started yet.
void Resume(const std::shared_ptr<player>& p) {
    const std::string state = p->State();
    // A player already in "play" is left as it is.
    if (state == "pause" || state == "stop") p->play();
}

// PostSocketMsg never waits, so a full WebSocket queue drops the update and a console client can
// miss it.
void PushStatus(json::object payload) { bus::PostSocketMsg({"broadcast/status", std::move(payload)}); }

// Nothing when the key is absent or its value is not a string, which makes DoMsg drop the event.
std::optional<std::string> Text(const bus::BroadcastEvent& event, const char* key) {
    const json::value* v = event.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// A JSON null reads as an empty list, while a missing key or any non-string element rejects the
// whole value: null gives {}, ["a", 1] gives nothing.
std::optional<std::vector<std::string>> TextList(const bus::BroadcastEvent& event, const char* key) {
    const json::value* v = event.if_contains(key);
    if (!v || !(v->is_array() || v->is_null())) return std::nullopt;
    std::vector<std::string> out;
    if (v->is_null()) return out;
    for (const auto& item : v->get_array()) {
        if (!item.is_string()) return std::nullopt;
        out.emplace_back(item.get_string());
    }
    return out;
}

}  // namespace

BroadcastSrv& BroadSrv() {
    static auto* service = new BroadcastSrv;  // players' workers call into it for the life of the process
    return *service;
}

void StartBroadcastSrv() {
    // DoMsg never returns, so the thread is detached and lives as long as the process.
    std::thread([] { BroadSrv().DoMsg(); }).detach();
}

Result<int> BroadcastSrv::GetBroadcastPort() {
    std::lock_guard lock(Locker);
    // The port is only reported, not claimed, so another Play can take it before the caller uses
    // it; Play itself chooses and inserts under one lock.
    return LowestFreePort();
}

// Ports of running tasks are collected and the range is scanned upward: with 10500 and 10502 in
// use the result is 10501, and with all 32 in use the result is the error.
Result<int> BroadcastSrv::LowestFreePort() const {
    std::set<int> used;
    for (const auto& [id, running] : PlayTaskInfo) used.insert(static_cast<int>(running.Task.Port));
    for (int port = kFirstPort; port <= kLastPort; ++port)
        if (!used.contains(port)) return port;
    return Error{"任务播放数量已达上限"};
}

std::shared_ptr<player> BroadcastSrv::Lookup(const std::string& taskId) {
    std::lock_guard lock(Locker);
    auto running = PlayTaskInfo.find(taskId);
    return running == PlayTaskInfo.end() ? nullptr : running->second.Player;
}

Status BroadcastSrv::Play(const std::string& taskId) {
    // Only a 24-hex-digit id passes; anything else fails before any lookup.
    auto id = ObjectId::FromHex(taskId);
    if (!id) return Error{"任务不存在"};
    // A task already in the table is resumed rather than restarted, and it keeps its port and
    // receivers.
    if (auto running = Lookup(taskId)) {
        Resume(running);
        return {};
    }
    // The task is loaded without Locker held, so a second Play can reach this point too; the check
    // under the lock below decides which one creates the player.
    auto task = api::GetBroadcastById(*id);
    if (!task) return Error{task.error()};

    std::shared_ptr<player> p;
    bool created = false;
    {
        std::lock_guard lock(Locker);
        // Another Play of the same task may have got here first.
        if (auto running = PlayTaskInfo.find(taskId); running != PlayTaskInfo.end()) {
            p = running->second.Player;
        } else {
            // Chosen and taken in one step, so that two starting tasks never share a port.
            auto port = LowestFreePort();
            if (!port) return Error{port.error()};
            task->Port = *port;
            p = player::New(taskId, *port);
            // Both callbacks take Locker, which is not recursive, so p->play() runs only after the
            // lock is released.
            p->OnState = [this](const std::string& id, const std::string& state) { OnState(id, state); };
            p->OnMedia = [this](const std::string& id, const std::string& name) { OnMedia(id, name); };
            PlayTaskInfo.emplace(taskId, RunningTask{*task, p, ""});
            created = true;
        }
    }
    if (!created) {
        Resume(p);
        return {};
    }
    // Caller tasks take live packets through GetTaskSrcChan instead of a playlist; a task without
    // a playlist gets an empty one, and setPlayList's result is ignored.
    if (task->Type == "caller")
        p->setSourceChan();
    else
        (void)p->setPlayList(task->Playlist.value_or(std::vector<model::TaskItem>{}), model::MediaRoot());

    // Receivers that GetTargetBroadcastDev does not return are still enlisted and sent a start,
    // but they are not added to the transmitter.
    const std::vector<std::string> receivers = task->Receiver.value_or(std::vector<std::string>{});
    const auto targets = devices::DevSrv().GetTargetBroadcastDev(receivers);
    const BroadcastInfo info{taskId, task->Name, static_cast<int>(task->Port), task->Priority};
    {
        std::lock_guard lock(Locker);
        for (const auto& receiver : receivers) {
            // Each device is sent its own first-priority entry, so a device already hearing a
            // higher-priority task is told to keep that one.
            const BroadcastInfo first = Enlist(receiver, info);
            if (auto target = targets.find(receiver); target != targets.end())
                p->Transmitter().AddDev(receiver, target->second.Base->IPaddr.Text());
            PostStart(receiver, first);
        }
    }
    p->play();
    return {};
}

Status BroadcastSrv::Pause(const std::string& taskId) {
    // Only a playing task pauses; an unknown id or any other state still returns success.
    if (auto p = Lookup(taskId); p && p->State() == "play") p->pause();
    return {};
}

Status BroadcastSrv::Stop(const std::string& taskId) {
    // The tables are cleared only in OnState, when the player reports "stop".
    if (auto p = Lookup(taskId)) p->stop();
    return {};
}

std::map<std::string, TaskStateT> BroadcastSrv::GetTaskState() {
    std::lock_guard lock(Locker);
    std::map<std::string, TaskStateT> states;
    // The snapshot is taken under Locker; Name is the last item OnMedia reported.
    for (const auto& [id, running] : PlayTaskInfo) states[id] = {running.Player->State(), running.ItemName};
    return states;
}

std::function<bool(std::string)> BroadcastSrv::GetTaskSrcChan(const std::string& taskId) {
    std::lock_guard lock(Locker);
    auto running = PlayTaskInfo.find(taskId);
    if (running == PlayTaskInfo.end() || running->second.Task.Type != "caller") return nullptr;
    // The lambda holds its own shared_ptr, so the player outlives its removal from the table for
    // as long as the function is kept; the bool is PushPacket's answer.
    return [p = running->second.Player](std::string packet) { return p->PushPacket(std::move(packet)); };
}

const BroadcastInfo& BroadcastSrv::Enlist(const std::string& deviceId, const BroadcastInfo& info) {
    // operator[] creates an empty list for a device seen for the first time.
    auto& list = PlayInfo[deviceId];
    list.push_back(info);
    // Ascending priority; among equals the one added last ends up last, the device's first priority.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
    // Example: [A:1, B:5] plus C:5 gives [A:1, B:5, C:5] and returns C. The reference points into
    // the vector and holds only until that device's list changes again.
    return list.back();
}

void BroadcastSrv::RemoveTaskFrom(std::vector<BroadcastInfo>& list, const std::string& taskId) {
    // Every entry of the task is removed, and an emptied list stays in the map, where
    // OnDeviceStopBroadcast finds nothing to restore.
    std::erase_if(list, [&](const BroadcastInfo& entry) { return entry.TaskId == taskId; });
}

void BroadcastSrv::OnState(const std::string& taskId, const std::string& state) {
    std::lock_guard lock(Locker);
    auto running = PlayTaskInfo.find(taskId);
    // Reports for a task no longer in the table are dropped without a status push.
    if (running == PlayTaskInfo.end()) return;
    if (state == "stop") {
        // The task leaves every device's list before its entry is erased, so no later device
        // report can restore it.
        for (auto& [device, list] : PlayInfo) RemoveTaskFrom(list, taskId);
        const model::Task& task = running->second.Task;
        PostStop(task.Receiver.value_or(std::vector<std::string>{}), taskId, task.Name);
        PlayTaskInfo.erase(running);
    }
    // Every state, "stop" included, is pushed to the console once.
    PushStatus({{"taskId", taskId}, {"state", state}});
}

void BroadcastSrv::OnMedia(const std::string& taskId, const std::string& name) {
    std::lock_guard lock(Locker);
    auto running = PlayTaskInfo.find(taskId);
    if (running == PlayTaskInfo.end()) return;
    running->second.ItemName = name;
    PushStatus({{"taskId", taskId}, {"name", name}});
}

void BroadcastSrv::DoMsg() {
    for (;;) {
        // Blocks until an event arrives; the relay in bus feeds device reports here in order.
        const bus::BroadcastEvent event = bus::BroadcastChan().pop();
        const auto type = Text(event, "type");
        // Events without a string type, of an unknown type, or missing a field are ignored.
        if (!type) continue;
        if (*type == "broadcast/receiver/change") {
            auto taskId = Text(event, "taskid");
            auto receivers = TextList(event, "receiver");
            if (taskId && receivers) OnReciverChange(*taskId, *receivers);
        } else if (*type == "broadcast/stop") {
            if (auto id = Text(event, "id")) OnDeviceStopBroadcast(*id);
        } else if (*type == "broadcast/start") {
            auto id = Text(event, "id"), taskId = Text(event, "taskid"), name = Text(event, "taskname");
            if (id && taskId && name) OnDeviceStartBroadcast(*id, *taskId, *name);
        } else if (*type == "broadcast/offline") {
            if (auto id = Text(event, "id")) OnDevOffline(*id);
        }
    }
}

void BroadcastSrv::OnReciverChange(const std::string& taskId, const std::vector<std::string>& receivers) {
    std::lock_guard lock(Locker);
    auto running = PlayTaskInfo.find(taskId);
    if (running == PlayTaskInfo.end()) return;
    model::Task& task = running->second.Task;
    // Example: receivers [a, b] changing to [b, c] give lost {a} and added {c}; duplicates
    // collapse in the sets, but Receiver stores the list as given.
    const std::vector<std::string> current = task.Receiver.value_or(std::vector<std::string>{});
    const std::set<std::string> before(current.begin(), current.end());
    const std::set<std::string> after(receivers.begin(), receivers.end());
    std::vector<std::string> lost, added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    task.Receiver = receivers;

    player& p = *running->second.Player;
    // Only added devices that the device service returns join the transmitter.
    for (const auto& [id, device] : devices::DevSrv().GetTargetBroadcastDev(added))
        p.Transmitter().AddDev(id, device.Base->IPaddr.Text());
    for (const auto& id : lost)
        if (auto list = PlayInfo.find(id); list != PlayInfo.end()) RemoveTaskFrom(list->second, taskId);
    PostStop(lost, taskId, task.Name);
    const BroadcastInfo info{taskId, task.Name, static_cast<int>(task.Port), task.Priority};
    // Each added device is told its first-priority task, as in Play.
    for (const auto& id : added) PostStart(id, Enlist(id, info));
}

void BroadcastSrv::OnDeviceStopBroadcast(const std::string& deviceId) {
    std::lock_guard lock(Locker);
    auto list = PlayInfo.find(deviceId);
    if (list == PlayInfo.end() || list->second.empty()) return;
    // The device reported a stop while a task still covers it, so it is added back to that task's
    // transmitter and sent a start again.
    const BroadcastInfo first = list->second.back();
    auto targets = devices::DevSrv().GetTargetBroadcastDev({deviceId});
    auto target = targets.find(deviceId);
    // A device that the device service does not return is left untouched.
    if (target == targets.end()) return;
    if (auto running = PlayTaskInfo.find(first.TaskId); running != PlayTaskInfo.end())
        running->second.Player->Transmitter().AddDev(deviceId, target->second.Base->IPaddr.Text());
    PostStart(deviceId, first);
}

void BroadcastSrv::OnDeviceStartBroadcast(const std::string& deviceId, const std::string& taskId,
                                          const std::string& taskName) {
    std::lock_guard lock(Locker);
    auto list = PlayInfo.find(deviceId);
    // A device that started a task other than its first-priority one, or while it has none listed,
    // is told to stop; no start for the right task is sent here.
    if (list == PlayInfo.end() || list->second.empty() || list->second.back().TaskId != taskId)
        PostStop({deviceId}, taskId, taskName);
}

void BroadcastSrv::OnDevOffline(const std::string& deviceId) {
    std::lock_guard lock(Locker);
    auto list = PlayInfo.find(deviceId);
    if (list == PlayInfo.end()) return;
    // Only the transmitters lose the device; its PlayInfo list is kept, so a later
    // OnDeviceStopBroadcast still finds its first-priority task.
    for (const auto& entry : list->second)
        if (auto running = PlayTaskInfo.find(entry.TaskId); running != PlayTaskInfo.end())
            running->second.Player->Transmitter().RemoveDev(deviceId);
}

}  // namespace kor::broadcast
