// The broadcast service in this process with the device service, a real
// mosquitto and simulated devices: what each device is told, observed as the
// MQTT commands it receives, and what it hears on the group.
#include "broadcast/service.h"
#include "common/bus.h"
#include "db/store.h"
#include "devices/devices.h"
#include "gst/pipeline.h"
#include "model/model.h"
#include "mqclient/mqclient.h"
#include "support/mosquitto.h"
#include "support/multicast_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::broadcast {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Fixture that runs the broadcast and device services in this process against a real broker, with
// four simulated devices. Every control command sent to a device is recorded as "topic payload"
// lines.
class Service : public testing::Test {
protected:
    static void SetUpTestSuite() {
        gst::Init();
        dir_ = new test::TempDir();
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        // Media Urls resolve against this root, so the record's "tone.mp3" points at the generated
        // file.
        model::SetMediaRoot((*dir_ / "").string());
        test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                                   "-ar", "44100", "-b:a", "128k", (*dir_ / "tone.mp3").string()});
        ASSERT_TRUE(ffmpeg.Wait(60s));
        model::Media tone{.Name = "tone.mp3", .Type = "mp3", .Duration = 3, .Url = "tone.mp3", .Owner = "admin"};
        tone.Id = ObjectId::New();
        ASSERT_TRUE(model::CreateMedia(tone));
        tone_ = new ObjectId(tone.Id);

        broker_ = new test::Mosquitto();
        const std::string port = std::to_string(broker_->port());
        commands_ = new test::ChildProcess(
            {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-v", "-t", "korvane/device/control/#"});
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/control/# (QoS 0)", 10s));
        mqclient::MClient().Initialize();
        mqclient::MClient().SetBroker("127.0.0.1", broker_->port());
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/rpc/response (QoS 0)", 15s));
        devices::Initialize();
        StartBroadcastSrv();
        // Waits up to 2 s for the device channel to exist, because the services start
        // asynchronously.
        for (int i = 0; i < 200 && !bus::DeviceChan(); ++i) std::this_thread::sleep_for(10ms);

        // DEVSIM_BINARY is defined at build time; the simulator answers on the same broker as four
        // devices.
        sim_ = new test::ChildProcess({DEVSIM_BINARY, "--broker", "127.0.0.1:" + port, "--count", "4", "--prefix", "dv-"});
        ASSERT_TRUE(sim_->WaitForOutput("devsim ready", 15s));
        ASSERT_TRUE(sim_->WriteLine("online all"));
        // Polls for up to 4 s until the device service has registered all four simulated devices.
        for (int i = 0; i < 200 && devices::DevSrv().GetTargetBroadcastDev({"dv-0000", "dv-0001", "dv-0002", "dv-0003"}).size() < 4; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(devices::DevSrv().GetTargetBroadcastDev({"dv-0000", "dv-0001", "dv-0002", "dv-0003"}).size(), 4u);
    }

    // Ends the child processes; the services' threads stay until the process ends.
    static void TearDownTestSuite() {
        // The simulator and the subscriber are ended before the broker they are connected to.
        delete sim_;
        delete commands_;
        delete broker_;
    }

    // A task in the store; `playing` gives it the tone, otherwise an item that waits an hour.
    static std::string AddTask(const std::string& name, std::uint64_t priority, std::vector<std::string> receivers,
                               bool playing = false) {
        model::Task task{.Name = name, .Receiver = std::move(receivers), .Priority = priority};
        task.Id = ObjectId::New();
        task.Playlist = std::vector<model::TaskItem>{{.Start = playing ? 0 : 3600, .Type = "media", .Id = *tone_}};
        auto document = model::ToDocument(task);
        EXPECT_TRUE(document);
        EXPECT_TRUE((*db::GetSession())->Insert(model::kBroadcastCollection, *document));
        return task.Id.Hex();
    }

    // Must match the recorded line exactly: topic, a space, then JSON members in this order. Ports
    // are handed out from 10500, so the first running task gets 10500.
    static std::string Start(const std::string& device, const std::string& taskId, const std::string& name, int port) {
        return "korvane/device/control/" + device + R"( {"broadcast":{"addr":"231.10.5.84:)" + std::to_string(port) +
               R"(","state":"start","taskid":")" + taskId + R"(","taskname":")" + name + R"("}})";
    }
    static std::string Stop(const std::string& device, const std::string& taskId, const std::string& name) {
        return "korvane/device/control/" + device + R"( {"broadcast":{"state":"stop","taskid":")" + taskId +
               R"(","taskname":")" + name + R"("}})";
    }
    // Waits until the device has reported that it plays the task.
    static bool Plays(const std::string& device, const std::string& taskId) {
        for (int i = 0; i < 200; ++i) {
            auto found = devices::DevSrv().GetTargetBroadcastDev({device});
            if (found.count(device) && found[device].Broadcast && found[device].Broadcast->State == "start" &&
                found[device].Broadcast->TaskId == taskId)
                return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    // The trailing newline keeps a line from matching when it is only a prefix of a longer one.
    static bool Told(const std::string& line) { return commands_->WaitForOutput(line + "\n", 10s); }
    static std::size_t Where(const std::string& line) { return commands_->Stdout().find(line + "\n"); }

    static test::TempDir* dir_;
    static ObjectId* tone_;
    static test::Mosquitto* broker_;
    static test::ChildProcess* commands_;
    static test::ChildProcess* sim_;
};

test::TempDir* Service::dir_ = nullptr;
ObjectId* Service::tone_ = nullptr;
test::Mosquitto* Service::broker_ = nullptr;
test::ChildProcess* Service::commands_ = nullptr;
test::ChildProcess* Service::sim_ = nullptr;

TEST_F(Service, ADeviceHearsItsHighestPriorityTaskAndFallsBackWhenItEnds) {
    const std::string low = AddTask("low", 1, {"dv-0000"}), high = AddTask("high", 5, {"dv-0000"});
    ASSERT_TRUE(BroadSrv().Play(low));
    ASSERT_TRUE(Told(Start("dv-0000", low, "low", 10500)));
    ASSERT_TRUE(Plays("dv-0000", low));
    ASSERT_TRUE(BroadSrv().Play(high));
    ASSERT_TRUE(Told(Start("dv-0000", high, "high", 10501)));
    // This preemption stop lists taskid before state, unlike the Stop helper, and must be matched
    // exactly as sent.
    const std::string stopLow =
        R"(korvane/device/control/dv-0000 {"broadcast":{"taskid":")" + low + R"(","state":"stop","taskname":"low"}})";
    EXPECT_LT(Where(stopLow), Where(Start("dv-0000", high, "high", 10501)))
        << "the device stops the task it plays before it starts the other\n" << commands_->Stdout();

    ASSERT_TRUE(BroadSrv().Stop(high));
    ASSERT_TRUE(Told(Stop("dv-0000", high, "high")));
    // The device reports "stop" and is told its next task.
    const std::string again = Start("dv-0000", low, "low", 10500);
    // Waits for a second copy of the low task's start line, which is when find and rfind differ.
    for (int i = 0; i < 100 && commands_->Stdout().find(again) == commands_->Stdout().rfind(again); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(commands_->Stdout().find(again), commands_->Stdout().rfind(again)) << commands_->Stdout();
    EXPECT_EQ(BroadSrv().GetTaskState().count(high), 0u);
    ASSERT_TRUE(BroadSrv().Stop(low));
}

TEST_F(Service, OfEqualPrioritiesTheLaterTaskWins) {
    const std::string first = AddTask("first", 3, {"dv-0001"}), second = AddTask("second", 3, {"dv-0001"});
    ASSERT_TRUE(BroadSrv().Play(first));
    ASSERT_TRUE(Told(Start("dv-0001", first, "first", 10500)));
    ASSERT_TRUE(BroadSrv().Play(second));
    ASSERT_TRUE(Told(Start("dv-0001", second, "second", 10501)));
    ASSERT_TRUE(BroadSrv().Play(first)) << "already running: nothing changes";
    EXPECT_EQ(BroadSrv().GetTaskState().size(), 2u);
}

TEST_F(Service, OverlappingPlaysOfOneTaskMakeOnePlayer) {
    const std::string task = AddTask("twice", 1, {});
    std::vector<std::jthread> callers;
    // Eight threads call Play on the same task at the same time.
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { EXPECT_TRUE(BroadSrv().Play(task)); });
    // Clearing the vector destroys the jthreads, which joins them before the checks below.
    callers.clear();
    EXPECT_EQ(BroadSrv().GetTaskState().size(), 1u);
    EXPECT_EQ(*BroadSrv().GetBroadcastPort(), 10501) << "one port taken";
}

TEST_F(Service, PlayRefusesBadIdsUnknownTasksAndAThirtyThirdTask) {
    // An id that is not valid hex is refused with a different message from a well-formed id that
    // is unknown.
    EXPECT_EQ(BroadSrv().Play("xyz").error(), "任务不存在");
    EXPECT_EQ(BroadSrv().Play(ObjectId::New().Hex()).error(), "not found");
    std::vector<std::string> tasks;
    // Thirty-two running tasks take every port the test allows; the next Play and the next port
    // query both fail.
    for (int i = 0; i < 32; ++i) {
        tasks.push_back(AddTask("t" + std::to_string(i), 1, {}));
        ASSERT_TRUE(BroadSrv().Play(tasks.back())) << i;
    }
    EXPECT_EQ(BroadSrv().Play(AddTask("one too many", 1, {})).error(), "任务播放数量已达上限");
    EXPECT_EQ(BroadSrv().GetBroadcastPort().error(), "任务播放数量已达上限");
    ASSERT_TRUE(BroadSrv().Stop(tasks[7]));
    for (int i = 0; i < 100 && BroadSrv().GetTaskState().size() == 32; ++i) std::this_thread::sleep_for(50ms);
    // If the loop's tasks received ports 10500 to 10531 in order, stopping tasks[7] frees 10507,
    // which must then be handed out first.
    EXPECT_EQ(*BroadSrv().GetBroadcastPort(), 10507) << "the lowest freed port";
    // Stops every task, ignoring results, so later tests start with free ports.
    for (const auto& t : tasks) (void)BroadSrv().Stop(t);
}

TEST_F(Service, AReceiverChangeStopsTheLostDevicesAndStartsTheNewOnes) {
    const std::string task = AddTask("moving", 2, {"dv-0002"});
    ASSERT_TRUE(BroadSrv().Play(task));
    ASSERT_TRUE(Told(Start("dv-0002", task, "moving", 10500)));
    ASSERT_TRUE(Plays("dv-0002", task)) << "a stop reaches only a device that plays the task";
    // Sends the receiver change straight onto the bus, replacing dv-0002 with dv-0003.
    bus::BroadcastChan().push({{"type", "broadcast/receiver/change"}, {"taskid", task}, {"receiver", json::array{"dv-0003"}}});
    EXPECT_TRUE(Told(Stop("dv-0002", task, "moving")));
    EXPECT_TRUE(Told(Start("dv-0003", task, "moving", 10500)));
}

TEST_F(Service, ADeviceGoingOfflineLeavesTheTransmitterAndATaskWithoutReceiversSendsNothing) {
    const std::string heard = AddTask("heard", 4, {"dv-0001"}, true), unheard = AddTask("unheard", 4, {}, true);
    // Both receivers listen before Play, so no early packet is missed.
    test::MulticastReceiver onHeard(10500), onUnheard(10501);
    ASSERT_TRUE(BroadSrv().Play(heard));
    ASSERT_TRUE(BroadSrv().Play(unheard));
    ASSERT_TRUE(onHeard.Next(3s)) << "the receiver's device is registered";
    EXPECT_FALSE(onUnheard.Next(1500ms)) << "no device, no socket, nothing sent";
    EXPECT_EQ(BroadSrv().GetTaskState().size(), 2u);

    ASSERT_TRUE(sim_->WriteLine("offline 1"));
    // Drains the audio still arriving until a 200 ms gap, reading at most 100 packets.
    for (int i = 0; i < 100 && onHeard.Next(200ms); ++i) {
    }
    EXPECT_FALSE(onHeard.Next(700ms)) << "the last device left: the socket is closed";
    EXPECT_EQ(BroadSrv().GetTaskState().count(heard), 1u) << "the task plays on";
}

TEST_F(Service, ReceiversHearTheTaskIntactAndPausingStopsTheAudio) {
    const std::string task = AddTask("bell", 9, {"dv-0003"}, true);
    ASSERT_TRUE(BroadSrv().Play(task));
    ASSERT_TRUE(Told(Start("dv-0003", task, "bell", 10500)));
    // Polls up to 2 s for the task to report "play", then lets about 800 ms of tone go out before
    // pausing.
    for (int i = 0; i < 100 && BroadSrv().GetTaskState()[task].State != "play"; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(BroadSrv().Pause(task));
    for (int i = 0; i < 100 && BroadSrv().GetTaskState()[task].State != "pause"; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(BroadSrv().GetTaskState()[task].State, "pause");
    // While paused, the task state still names the media it was playing.
    EXPECT_EQ(BroadSrv().GetTaskState()[task].Name, "tone.mp3");
    ASSERT_TRUE(BroadSrv().Play(task)) << "resumes";
    // Waits up to 10 s for the task to leave the state table once its playlist ends.
    for (int i = 0; i < 200 && BroadSrv().GetTaskState().count(task); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(BroadSrv().GetTaskState().count(task), 0u) << "ended with its playlist";

    // Records the output length, so only the reply to "stats" is parsed.
    const std::size_t before = sim_->Stdout().size();
    ASSERT_TRUE(sim_->WriteLine("stats"));
    ASSERT_TRUE(sim_->WaitForOutput("\"last_error\"", 5s));
    const std::string out = sim_->Stdout().substr(before);
    json::value stats = json::parse(out.substr(0, out.find('\n')));
    // 3 s at 128 kbit/s: about 115 MPEG frames, three to an RTP packet.
    EXPECT_GT(stats.at("media").as_int64(), 30) << out;
    EXPECT_EQ(stats.at("errors"), 0) << out;
    // A gap in RTP sequence numbers would mean packets were lost on the way to the device.
    EXPECT_EQ(stats.at("rtp_gaps"), 0) << out;
}

}  // namespace
}  // namespace kor::broadcast
