// The device service in this process, against a real mosquitto and a SQLite
// store: reports go in on the device queue (or over MQTT), and what comes out
// is read where the other services would read it: the configuration,
// broadcast and WebSocket queues, and the commands the devices receive.
#include "common/bus.h"
#include "db/store.h"
#include "devices/devices.h"
#include "model/codec.h"
#include "mqclient/mqclient.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::devices {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// One fixture serves all tests. The store, broker, command watcher and device service are made
// once per suite, so devices admitted by one test stay known in the next, and each test uses
// device ids of its own.
class DeviceService : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        // The store is initialised before the device service starts. The tree gets two devices and
        // one section; seeded-1 and seeded-2 are known by name but have no address.
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        auto session = db::GetSession();
        ASSERT_TRUE(session);
        for (const char* id : {"seeded-1", "seeded-2"})
            ASSERT_TRUE((*session)->Insert("section", {{"_id", id}, {"pid", ""}, {"name", "Hall"}, {"type", "device"}}));
        ASSERT_TRUE((*session)->Insert("section", {{"_id", "area-1"}, {"pid", ""}, {"name", "A"}, {"type", "section"}}));

        broker_ = new test::Mosquitto();
        // mosquitto_sub with -v prints each command published under korvane/device/control/ as a
        // "topic payload" line, which Commands reads back.
        commands_ = new test::ChildProcess({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                            std::to_string(broker_->port()), "-v", "-t", "korvane/device/control/#"});
        // Waiting for the broker to log this subscription means no command published later can be
        // missed.
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/control/# (QoS 0)", 10s));
        mqclient::MClient().Initialize();
        mqclient::MClient().SetBroker("127.0.0.1", broker_->port());
        // The client counts as connected once the broker logs its subscription to the RPC response
        // topic.
        ASSERT_TRUE(broker_->WaitForLog(std::string(mqclient::kTopicRpcResponse) + " (QoS 0)", 15s));

        Initialize();
        // The device queue may appear after Initialize returns, so this polls for it for at most 2
        // s (200 × 10 ms).
        for (int i = 0; i < 200 && !bus::DeviceChan(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(bus::DeviceChan()) << "the device service never published its queue";
    }

    // Ends the child processes; the services' threads stay until the process ends.
    static void TearDownTestSuite() {
        delete commands_;
        delete broker_;
    }

    // Posts a state report as raw JSON text onto the device queue with no reply queue; the post
    // itself must be accepted.
    static void Report(const std::string& payload) {
        ASSERT_TRUE(bus::PostDeviceMessage({bus::MSG_DEVICE_STATE, payload, nullptr}));
    }
    static void Offline(const std::string& id) {
        ASSERT_TRUE(bus::PostDeviceMessage({bus::MSG_DEVICE_OFF_LINE, R"({"DeviceID":")" + id + R"("})", nullptr}));
    }
    static std::string Full(const std::string& id, const std::string& ip, const std::string& extra = "") {
        return R"({"DeviceID":")" + id + R"(","base":{"devid":")" + id + R"(","name":"N-)" + id +
               R"(","ipaddr":")" + ip + R"("},"scenario":{"user":"u"})" + extra + "}";
    }
    // Results are read from the process-wide queues, waiting 5 s unless a shorter wait is given;
    // an empty optional means nothing came.
    static std::optional<bus::SocketMsgT> NextPush() { return bus::WsMessageChan().pop_for(5s); }
    static std::optional<bus::ConfigEntry> NextConfig(std::chrono::milliseconds wait = 5s) {
        return bus::ConfigChan().pop_for(wait);
    }
    static std::optional<bus::BroadcastEvent> NextEvent(std::chrono::milliseconds wait = 5s) {
        return bus::BroadcastChan().pop_for(wait);
    }
    // A report that the service certainly pushes; what is pushed before it came from earlier messages.
    static void ExpectNextPushIsMarker() {
        Report(Full("marker", "127.0.0.9"));
        (void)NextConfig(100ms);  // the marker's own admission, the first time
        auto push = NextPush();
        ASSERT_TRUE(push);
        EXPECT_EQ(push->Payload.at("DeviceID"), "marker") << json::serialize(push->Payload);
    }
    // Every command published so far, as "topic payload" lines.
    static std::string Commands() { return commands_->Stdout(); }
    static bool WaitForCommand(const std::string& line) { return commands_->WaitForOutput(line + "\n", 10s); }

    static void Command(int msgId, DeviceCtrlReq request) {
        ASSERT_TRUE(bus::PostDeviceMessage({msgId, std::move(request), nullptr}));
    }
    // A broadcast command carries the device ids, and the task table as the Broadcast field of a
    // control request.
    static void Broadcast(std::vector<std::string> ids, json::object table) {
        Command(bus::MSG_DEVICE_BROADCAST, {.Devices = std::move(ids), .Broadcast = json::value(std::move(table))});
    }

    static test::TempDir* dir_;
    static test::Mosquitto* broker_;
    static test::ChildProcess* commands_;
};

test::TempDir* DeviceService::dir_ = nullptr;
test::Mosquitto* DeviceService::broker_ = nullptr;
test::ChildProcess* DeviceService::commands_ = nullptr;

TEST_F(DeviceService, AdmitsAnUnknownDeviceOnlyWithBaseAndScenario) {
    // Base without scenario: the service pushes nothing and the device gets no address.
    Report(R"({"DeviceID":"new-1","base":{"devid":"new-1","name":"Gym","ipaddr":"127.0.0.11"}})");
    ExpectNextPushIsMarker();
    EXPECT_FALSE(GetDeviceIpaddr("new-1"));

    Report(Full("new-1", "127.0.0.11"));
    // Admission posts an insert entry with the reported name to the configuration queue.
    auto entry = NextConfig();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (bus::ConfigEntry{{"type", "insert"}, {"id", "new-1"}, {"name", "N-new-1"}}));
    auto push = NextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->Type, "device/state");
    // The first push of an admitted device carries the whole decoded record, with absent fields
    // filled by defaults: empty strings, a null list and false flags.
    EXPECT_EQ(json::serialize(push->Payload),
              R"({"DeviceID":"new-1","base":{"devid":"new-1","name":"N-new-1","ipaddr":"127.0.0.11","server":"",)"
              R"("version":{"hardware":"","software":""}},"scenario":{"user":"u","scenario":{"id":"","name":""},)"
              R"("list":null,"exit":false,"enter":false,"standby":false,"consistent":false},"updateAll":false})");
    EXPECT_EQ(GetDeviceIpaddr("new-1")->Text(), "127.0.0.11");

    // Known now: a later partial report is merged and pushed without another admission.
    Report(R"({"DeviceID":"new-1","updateAll":true})");
    push = NextPush();
    ASSERT_TRUE(push);
    // A partial report is pushed as it was sent, not as the merged record.
    EXPECT_EQ(json::serialize(push->Payload), R"({"DeviceID":"new-1","updateAll":true})");
    // 200 ms without a configuration entry shows that no second admission happened.
    EXPECT_FALSE(NextConfig(200ms));
}

TEST_F(DeviceService, AKnownDeviceThatReportsAnotherNameIsRenamedInTheTree) {
    // Loaded from the tree with its name only: any report is taken, no admission needed.
    Report(R"({"DeviceID":"seeded-1","base":{"devid":"seeded-1","name":"Hall","ipaddr":"127.0.0.12"}})");
    ASSERT_TRUE(NextPush());
    EXPECT_FALSE(NextConfig(200ms)) << "the same name posts nothing";

    // A changed name posts an update entry carrying the new name.
    Report(R"({"DeviceID":"seeded-1","base":{"devid":"seeded-1","name":"Hall B","ipaddr":"127.0.0.12"}})");
    auto entry = NextConfig();
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (bus::ConfigEntry{{"type", "update"}, {"id", "seeded-1"}, {"name", "Hall B"}}));
    ASSERT_TRUE(NextPush());
}

TEST_F(DeviceService, BroadcastStatesBecomeEventsForTheBroadcastService) {
    Report(Full("bc-1", "127.0.0.13"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextPush());
    const struct {
        const char* state;
        std::optional<std::string> event;  // the event, serialised; nothing: no event
    } cases[] = {
        {"start", R"({"type":"broadcast/start","id":"bc-1","taskid":"T1","taskname":"Bell"})"},
        {"stop", R"({"type":"broadcast/stop","id":"bc-1"})"},
        {"", R"({"type":"broadcast/stop","id":"bc-1"})"},
        {"pause", std::nullopt},
    };
    // An empty state is treated as stop and pause gives no event; every report is still pushed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        Report(R"({"DeviceID":"bc-1","broadcast":{"taskid":"T1","state":")" + std::string(c.state) +
               R"(","taskname":"Bell"}})");
        ASSERT_TRUE(NextPush());
        // Where no event is expected, 300 ms of silence counts as none.
        auto event = NextEvent(c.event ? 5000ms : 300ms);
        ASSERT_EQ(event.has_value(), c.event.has_value());
        if (event) {
            EXPECT_EQ(json::serialize(*event), *c.event);
        }
    }
}

// The slot goes to whichever device first reports a non-idle call state and is freed when that
// device reports idle or goes offline.
TEST_F(DeviceService, OnlyOneDeviceHoldsTheIpCallSlot) {
    for (const char* id : {"call-a", "call-b"}) {
        Report(Full(id, "127.0.0.14"));
        ASSERT_TRUE(NextConfig());
        ASSERT_TRUE(NextPush());
    }
    auto ipcall = [](const std::string& id, const std::string& state) {
        Report(R"({"DeviceID":")" + id + R"(","ipcall":{"state":")" + state + R"(","callid":"c1"}})");
        auto push = NextPush();
        EXPECT_TRUE(push);
        return push ? push->Payload.as_object() : json::object{};
    };
    // Reads the stored ipcall section from the first entry of the DeviceT vector that a
    // MSG_GET_DEVICE_STATE request returns.
    auto storedCall = [](const std::string& id) {
        auto reply = bus::RequestDevice(bus::MSG_GET_DEVICE_STATE, DeviceStateReq{.Devices = std::vector{id}});
        return std::any_cast<std::vector<DeviceT>>(reply).at(0).Ipcall;
    };

    EXPECT_TRUE(ipcall("call-a", "offhook").contains("ipcall"));
    // While call-a holds the slot, call-b's ipcall section is left out of the push and not stored.
    auto b = ipcall("call-b", "talking");
    EXPECT_FALSE(b.contains("ipcall")) << json::serialize(b);
    EXPECT_FALSE(storedCall("call-b"));
    EXPECT_EQ(storedCall("call-a")->State, "offhook");

    EXPECT_TRUE(ipcall("call-a", "idle").contains("ipcall"));
    EXPECT_TRUE(ipcall("call-b", "talking").contains("ipcall")) << "the slot was free again";
    // call-b holds the slot now, so call-a is refused in turn.
    EXPECT_FALSE(ipcall("call-a", "offhook").contains("ipcall"));

    // Going offline frees the slot as well.
    Offline("call-b");
    // Going offline gives a broadcast event and a push; both are consumed here.
    ASSERT_TRUE(NextEvent());
    ASSERT_TRUE(NextPush());
    EXPECT_TRUE(ipcall("call-a", "offhook").contains("ipcall"));
    EXPECT_TRUE(ipcall("call-a", "idle").contains("ipcall"));
}

TEST_F(DeviceService, AnOfflineNoticeClearsTheAddressAndPlatformButKeepsTheRest) {
    Report(Full("off-1", "127.0.0.15",
                R"(,"platform":[{"index":1,"class":"amp","enable":true,"name":"p","states":{"v":3}}],)"
                R"("broadcast":{"taskid":"T9","state":"start","taskname":"n"})"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextEvent());
    ASSERT_TRUE(NextPush());
    // While it is online with an address, the device is a broadcast target.
    ASSERT_EQ(DevSrv().GetTargetBroadcastDev({"off-1"}).size(), 1u);

    Offline("off-1");
    // An offline device yields a broadcast/offline event and a device/offline push that carries
    // only the id.
    auto event = NextEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(json::serialize(*event), R"({"type":"broadcast/offline","id":"off-1"})");
    auto push = NextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->Type, "device/offline");
    EXPECT_EQ(json::serialize(push->Payload), R"({"DeviceID":"off-1"})");

    // The address and platform section are cleared and the device stops being a broadcast target,
    // but broadcast and base stay in the stored record.
    EXPECT_FALSE(GetDeviceIpaddr("off-1"));
    EXPECT_TRUE(DevSrv().GetTargetBroadcastDev({"off-1"}).empty());
    auto reply = bus::RequestDevice(bus::MSG_GET_DEVICE_STATE, DeviceStateReq{.Devices = std::vector<std::string>{"off-1"}});
    const DeviceT stored = std::any_cast<std::vector<DeviceT>>(reply).at(0);
    EXPECT_FALSE(stored.Platform);
    ASSERT_TRUE(stored.Broadcast);
    EXPECT_EQ(stored.Broadcast->TaskId, "T9");
    EXPECT_EQ(stored.Base->Name, "N-off-1");

    // Unknown devices going offline change nothing and push nothing.
    Offline("never-seen");
    // A notice for an id that was never reported pushes nothing, which the marker check confirms.
    ExpectNextPushIsMarker();
}

TEST_F(DeviceService, BadReportsChangeNothingAndPushNothing) {
    Report(Full("bad-1", "127.0.0.16"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextPush());
    // A 1 MiB name, used only by the last case.
    const std::string big(1 << 20, 'x');
    const std::string cases[] = {
        "",
        "{not json",
        "[1,2]",
        R"({"DeviceID":5})",
        R"({"DeviceID":"bad-1","base":[]})",
        R"({"DeviceID":"bad-1","base":{"devid":"bad-1","ipaddr":"10.0.0.300"}})",
        R"({"DeviceID":"bad-1","base":{"devid":"bad-1","ipaddr":"not-an-ip"}})",
        R"({"DeviceID":"bad-1","base":{"devid":"bad-1","ipaddr":42}})",
        R"({"DeviceID":"bad-1","trdpart":"yes"})",
        R"({"DeviceID":"bad-1","platform":{}})",
        R"({"base":{"devid":"bad-1","ipaddr":"127.0.0.99"},"scenario":{}})",
        R"({"DeviceID":"bad-1","base":{"devid":"bad-1","name":")" + big + R"(","ipaddr":"127.0.0.99"}})",
    };
    // Sends every case but the last: empty and malformed JSON, a non-object, a DeviceID that is
    // not text, a section of the wrong type, an IPv4 octet out of range, an address that is not an
    // IP or not text, a trdpart that is not a boolean, a platform that is not an array, and a
    // report without DeviceID.
    for (std::size_t i = 0; i + 1 < std::size(cases); ++i) Report(cases[i]);
    ExpectNextPushIsMarker();
    // The earlier good address stays, and the rejected text did not set trdpart.
    EXPECT_EQ(GetDeviceIpaddr("bad-1")->Text(), "127.0.0.16");
    EXPECT_FALSE(DevSrv().IsTrdpartDevice("bad-1"));

    // A 1 MiB report that is well formed is simply a report.
    Report(cases[std::size(cases) - 1]);
    auto push = NextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->Payload.at("base").at("name").as_string().size(), big.size());
    // The name differs from N-bad-1, so an update entry is posted.
    ASSERT_TRUE(NextConfig());  // the new name
    EXPECT_EQ(GetDeviceIpaddr("bad-1")->Text(), "127.0.0.99");
}

TEST_F(DeviceService, AnEmptyAddressLeavesTheDeviceOffline) {
    // An empty address still admits the device and is pushed as sent, but the device gets no
    // address and is not a broadcast target.
    Report(Full("noaddr-1", ""));
    ASSERT_TRUE(NextConfig());
    auto push = NextPush();
    ASSERT_TRUE(push);
    EXPECT_EQ(push->Payload.at("base").at("ipaddr"), "");
    EXPECT_FALSE(GetDeviceIpaddr("noaddr-1"));
    EXPECT_TRUE(DevSrv().GetTargetBroadcastDev({"noaddr-1"}).empty());

    // An IPv6 address is taken and brings the device online.
    Report(Full("noaddr-1", "::1"));
    ASSERT_TRUE(NextPush());
    EXPECT_EQ(GetDeviceIpaddr("noaddr-1")->Text(), "::1");
}

TEST_F(DeviceService, AStartForAnotherTaskStopsTheDevicesCurrentTaskFirst) {
    // Brings a device online with an optional broadcast section; a start section adds one event to
    // consume before the push.
    auto online = [](const std::string& id, const std::string& broadcast) {
        Report(Full(id, "127.0.0.17", broadcast.empty() ? "" : R"(,"broadcast":)" + broadcast));
        ASSERT_TRUE(NextConfig());
        if (!broadcast.empty()) {
            ASSERT_TRUE(NextEvent());
        }
        ASSERT_TRUE(NextPush());
    };
    online("st-a", R"({"taskid":"T1","state":"start","taskname":"One"})");
    online("st-b", R"({"taskid":"T2","state":"start","taskname":"Two"})");
    online("st-c", "");
    // st-off is admitted and then taken offline, so it is known but has no address.
    Report(Full("st-off", "127.0.0.17"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextPush());
    Offline("st-off");
    ASSERT_TRUE(NextEvent());
    ASSERT_TRUE(NextPush());

    // Starts T2 on five ids: st-a plays T1, st-b already plays T2, st-c plays nothing, st-off is
    // offline and st-unknown was never reported.
    Broadcast({"st-a", "st-b", "st-c", "st-off", "st-unknown"},
              {{"taskid", "T2"}, {"state", "start"}, {"taskname", "Two"}, {"addr", "231.10.5.84:10501"}});
    // The start command's keys come out as addr, state, taskid, taskname, not in the order the
    // table gave them.
    const std::string start = R"({"broadcast":{"addr":"231.10.5.84:10501","state":"start","taskid":"T2","taskname":"Two"}})";
    ASSERT_TRUE(WaitForCommand("korvane/device/control/st-c " + start));
    const std::string all = Commands();
    const std::string stopA = R"(korvane/device/control/st-a {"broadcast":{"taskid":"T1","state":"stop","taskname":"One"}})";
    ASSERT_NE(all.find(stopA), std::string::npos) << all;
    // st-a first gets a stop for its own task T1, with that task's fields in their reported order,
    // and only then the start.
    EXPECT_LT(all.find(stopA), all.find("korvane/device/control/st-a " + start));
    EXPECT_NE(all.find("korvane/device/control/st-b " + start), std::string::npos);
    // st-b, already playing T2, gets the start but no stop.
    EXPECT_EQ(all.find("korvane/device/control/st-b {\"broadcast\":{\"taskid\":\"T2\",\"state\":\"stop\""), std::string::npos);
    EXPECT_EQ(all.find("st-off"), std::string::npos);
    EXPECT_EQ(all.find("st-unknown"), std::string::npos);
}

TEST_F(DeviceService, AStopReachesOnlyTheDevicesPlayingThatTask) {
    const std::pair<const char*, const char*> devices[] = {
        {"sp-play", R"({"taskid":"T5","state":"start","taskname":"x"})"},
        {"sp-pause", R"({"taskid":"T5","state":"pause","taskname":"x"})"},
        {"sp-stopped", R"({"taskid":"T5","state":"stop","taskname":"x"})"},
        {"sp-other", R"({"taskid":"T6","state":"start","taskname":"y"})"},
        {"sp-none", nullptr},
    };
    for (const auto& [id, broadcast] : devices) {
        Report(Full(id, "127.0.0.18", broadcast ? std::string(R"(,"broadcast":)") + broadcast : ""));
        ASSERT_TRUE(NextConfig());
        // A device whose state is pause gives no event, so none is consumed for it.
        if (broadcast && std::string_view(broadcast).find("pause") == std::string_view::npos) {
            ASSERT_TRUE(NextEvent());
        }
        ASSERT_TRUE(NextPush());
    }
    // The T5 stop goes to sp-play and sp-pause only; the stopped, other-task and idle devices get
    // nothing.
    Broadcast({"sp-none", "sp-other", "sp-stopped", "sp-pause", "sp-play"},
              {{"taskid", "T5"}, {"state", "stop"}, {"taskname", "x"}});
    const std::string stop = R"({"broadcast":{"state":"stop","taskid":"T5","taskname":"x"}})";
    ASSERT_TRUE(WaitForCommand("korvane/device/control/sp-play " + stop));
    const std::string all = Commands();
    EXPECT_NE(all.find("korvane/device/control/sp-pause " + stop), std::string::npos);
    for (const char* id : {"sp-none", "sp-other", "sp-stopped"})
        EXPECT_EQ(all.find(std::string("control/") + id + " "), std::string::npos) << id;

    // A table without a task id is not a broadcast command at all.
    Broadcast({"sp-play"}, {{"state", "stop"}});
    // Once this later command shows up, the output is read again to check the T5 stop went out
    // only once.
    Command(bus::MSG_DEVICE_CONTROL, {.Devices = std::vector<std::string>{"sp-play"}, .System = json::value("after")});
    ASSERT_TRUE(WaitForCommand(R"(korvane/device/control/sp-play {"system":"after"})"));
    const std::string after = Commands();
    EXPECT_EQ(after.find("sp-play " + stop), after.rfind("sp-play " + stop)) << "sent once only";
}

TEST_F(DeviceService, ControlCommandsKeepTheirKeyOrderAndSkipOfflineDevices) {
    Report(Full("ctl-1", "127.0.0.19"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextPush());
    // Only ctl-1 of the three ids is online. Its sections are published in the order system,
    // platform, ipcall, iot, broadcast, with the null ipcall kept as null.
    Command(bus::MSG_DEVICE_CONTROL, {.Devices = std::vector<std::string>{"seeded-2", "nobody", "ctl-1"},
                                      .System = json::value{{"reboot", true}},
                                      .Platform = json::value(json::array{1, 2}),
                                      .Iot = json::value("i"),
                                      .IpCall = json::value(nullptr),
                                      .Broadcast = json::value{{"b", 1}}});
    ASSERT_TRUE(WaitForCommand(
        R"(korvane/device/control/ctl-1 {"system":{"reboot":true},"platform":[1,2],"ipcall":null,"iot":"i","broadcast":{"b":1}})"));

    // Sends the server's talkstop for the given call id to the device.
    DeviceIpcallOnhook("ctl-1", "call-77");
    ASSERT_TRUE(WaitForCommand(
        R"(korvane/device/control/ctl-1 {"ipcall":{"type":"server","state":"talkstop","callid":"call-77"}})"));
    EXPECT_EQ(Commands().find("seeded-2"), std::string::npos) << "known from the tree but never online";
    EXPECT_EQ(Commands().find("nobody"), std::string::npos);
}

TEST_F(DeviceService, QueriesReturnCopiesOfWhatTheOtherThreadsMayRead) {
    Report(Full("q-1", "127.0.0.20",
                R"(,"trdpart":true,"ipcall":{"state":"idle"},"broadcast":{"taskid":"T","state":"start","taskname":"n"})"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextEvent());
    ASSERT_TRUE(NextPush());

    // Only online devices among the ids are returned, keyed by id.
    auto targets = DevSrv().GetTargetBroadcastDev({"q-1", "seeded-2", "nobody"});
    ASSERT_EQ(targets.size(), 1u);
    const DeviceT& copy = targets.at("q-1");
    EXPECT_EQ(copy.DeviceID, "q-1");
    EXPECT_EQ(copy.Base->IPaddr.Text(), "127.0.0.20");
    EXPECT_EQ(copy.Broadcast->TaskId, "T");
    // The copy carries the id, base and broadcast, but not the ipcall, scenario or trdpart
    // sections.
    EXPECT_FALSE(copy.Ipcall);
    EXPECT_FALSE(copy.Scenario);
    EXPECT_FALSE(copy.Trdpart);

    EXPECT_TRUE(DevSrv().IsTrdpartDevice("q-1"));
    EXPECT_FALSE(DevSrv().IsTrdpartDevice("seeded-2"));
    EXPECT_FALSE(DevSrv().IsTrdpartDevice("nobody"));

    // A later report does not reach into the copy already handed out.
    Report(R"({"DeviceID":"q-1","base":{"devid":"q-1","name":"N-q-1","ipaddr":"127.0.0.21"},"trdpart":false})");
    ASSERT_TRUE(NextPush());
    EXPECT_EQ(copy.Base->IPaddr.Text(), "127.0.0.20");
    EXPECT_EQ(GetDeviceIpaddr("q-1")->Text(), "127.0.0.21");
    EXPECT_FALSE(DevSrv().IsTrdpartDevice("q-1"));
}

TEST_F(DeviceService, ReportsOverMqttArePushedInTheOrderTheyWerePublished) {
    Report(Full("mq-1", "127.0.0.22"));
    ASSERT_TRUE(NextConfig());
    ASSERT_TRUE(NextPush());
    constexpr int kReports = 200;
    // These reports go out through the broker and reach the service over MQTT; each sets a
    // different scenario.user so the pushes can be matched to their order.
    for (int i = 0; i < kReports; ++i)
        mqclient::MClient().Publish(mqclient::kTopicDeviceState,
                                    R"({"DeviceID":"mq-1","scenario":{"user":")" + std::to_string(i) + R"("}})");
    // Each push must carry the next number, so no report is lost or reordered on the way.
    for (int i = 0; i < kReports; ++i) {
        auto push = NextPush();
        ASSERT_TRUE(push) << "report " << i << " never arrived";
        EXPECT_EQ(push->Payload.at("scenario").at("user"), json::value(std::to_string(i)));
    }
}

}  // namespace
}  // namespace kor::devices
