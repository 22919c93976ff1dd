// What a school's IT staff does from the console, end to end: upload an MP3,
// make a task for two loudspeakers, start, pause, resume and stop it, and
// watch each change arrive on the console's WebSocket. korserver runs as its
// own process beside a real mosquitto and simulated devices that check every
// datagram they hear.
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/media_files.h"
#include "support/mosquitto.h"
#include "support/process.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Each test gets its own broker, korserver, HTTPS client and two simulated devices, all held by
// unique_ptr and built in SetUp in the order they depend on each other.
class ConsoleBroadcast : public testing::Test {
protected:
    // The broker starts first because korserver is configured with its port, and the simulator
    // starts only once the broker has logged korserver's subscription. Devices are then brought
    // online and polled for up to 100 rounds of 100 ms (about 10 s) until the server lists both.
    void SetUp() override {
        broker_ = std::make_unique<Mosquitto>();
        // The config fragment is the text "mq-port": followed by the broker's port, which points
        // korserver at this test's broker.
        server_ = std::make_unique<KorserverInstance>(R"("mq-port": )" + std::to_string(broker_->port()));
        ASSERT_TRUE(server_->WaitUntilServing());
        client_ = std::make_unique<HttpsClient>(server_->port());
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/rpc/response (QoS 0)", 15s)) << "korserver subscribed";
        // Two devices with prefix e2e- are simulated; the task below targets e2e-0000 and
        // e2e-0001, and KnownDevices searches for the same prefix.
        sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            DEVSIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker_->port()), "--count", "2", "--prefix", "e2e-"});
        ASSERT_TRUE(sim_->WaitForOutput("devsim ready", 15s));
        ASSERT_TRUE(sim_->WriteLine("online all"));
        for (int i = 0; i < 100 && KnownDevices() < 2; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_EQ(KnownDevices(), 2u);
    }

    // Sends the token header and the given content type, and expects HTTP 200. A body that does
    // not parse as JSON comes back as a JSON string, so callers that index into it fail there.
    json::value Call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& contentType = "application/json") {
        auto reply = client_->Request(method, target, {{"token", KorserverInstance::kToken}, {"Content-Type", contentType}},
                                      body);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        boost::system::error_code ec;
        json::value parsed = json::parse(reply.body, ec);
        return ec ? json::value(reply.body) : parsed;
    }
    // Compares the whole serialized reply, so a nonzero status, a message or any non-null data
    // fails the check.
    void Ok(const std::string& target, const std::string& body) {
        EXPECT_EQ(json::serialize(Call("POST", target, body)), R"({"status":0,"msg":"","data":null})") << target;
    }

    std::size_t KnownDevices() {
        // An empty section id together with the search text e2e- counts only the simulated
        // devices.
        return Call("POST", "/api/section/device/list", R"({"id":"","search":"e2e-"})").at("data").as_array().size();
    }

    // Waits for the console to be told that the task is in this state.
    bool Told(WsClient& console, const std::string& taskId, const std::string& state) {
        // Frames read here are consumed, so a later wait for the same state (such as play after
        // resume) can only be met by a new frame. Frames of another type, another task or with no
        // state are skipped until the 15 s deadline.
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = console.ReadText(500ms);
            if (!text) continue;
            const json::value frame = json::parse(*text);
            if (frame.at("type") != "broadcast/status") continue;
            const json::object& payload = frame.at("payload").as_object();
            if (payload.at("taskId") == taskId.c_str() && payload.contains("state") && payload.at("state") == state.c_str())
                return true;
        }
        return false;
    }

    // Reads the state from the task list rather than the socket; the "not listed" result makes a
    // missing task show up in the failure message.
    std::string PlayState(const std::string& taskId) {
        const json::value tasks = Call("GET", "/api/broadcast/list").at("data");
        for (const auto& task : tasks.as_array())
            if (task.at("id") == taskId.c_str()) return std::string(task.at("playstate").at("state").as_string());
        return "not listed";
    }

    std::unique_ptr<Mosquitto> broker_;
    std::unique_ptr<KorserverInstance> server_;
    std::unique_ptr<HttpsClient> client_;
    std::unique_ptr<ChildProcess> sim_;
};

TEST_F(ConsoleBroadcast, ATaskMadeInTheConsoleStreamsToItsLoudspeakersAndFollowsEveryCommand) {
    // The console connects before any command, so status frames sent for the first start are
    // already on its socket.
    WsClient console(server_->port(), std::string("/socket?token=") + KorserverInstance::kToken);
    ASSERT_TRUE(console.connected());

    // The root folder is the one with an empty pid; if several match, the last one wins.
    std::string root;
    const json::value folders = Call("GET", "/api/media/dir/list").at("data");
    for (const auto& folder : folders.as_array())
        if (folder.at("pid") == "") root = std::string(folder.at("id").as_string());
    const std::string tone = EncodeTone(server_->dir() / "chime.mp3", {"-b:a", "128k"}, 8);
    EXPECT_EQ(Call("POST", "/api/media/file/upload?id=" + root, MultipartBody("e2e", {{"chime.mp3", tone}}),
                   "multipart/form-data; boundary=e2e")
                  .at("status"),
              0);
    // Takes the first entry in the root folder as the file just uploaded.
    const json::value media = Call("GET", "/api/media/list?id=" + root).at("data").at(0);

    Ok("/api/broadcast/new", R"({"name":"assembly","receiver":["e2e-0000","e2e-0001"],"priority":5,)"
                             R"("playlist":[{"start":0,"type":"media","id":")" +
                                 std::string(media.at("id").as_string()) + R"("}]})");
    // The new route returns no data, so the task id is looked up by name.
    const std::string task(Call("GET", "/api/broadcast/list?name=assembly").at("data").at(0).at("id").as_string());
    const std::string id = R"({"id":")" + task + R"("})";

    Ok("/api/broadcast/start", id);
    ASSERT_TRUE(Told(console, task, "play"));
    // 1.5 s of play before the pause and another 1.5 s after the resume give the roughly 3 s of
    // audio that the stats check counts on.
    std::this_thread::sleep_for(1500ms);
    Ok("/api/broadcast/pause", id);
    ASSERT_TRUE(Told(console, task, "pause"));
    EXPECT_EQ(PlayState(task), "pause");
    // Resuming a paused task uses the same start route.
    Ok("/api/broadcast/start", id);
    ASSERT_TRUE(Told(console, task, "play")) << "resumed";
    std::this_thread::sleep_for(1500ms);
    Ok("/api/broadcast/stop", id);
    ASSERT_TRUE(Told(console, task, "stop"));
    EXPECT_EQ(PlayState(task), "stop");

    // Only output written after the stats command is parsed, and its first line is taken as the
    // stats object.
    const std::size_t before = sim_->Stdout().size();
    ASSERT_TRUE(sim_->WriteLine("stats"));
    ASSERT_TRUE(sim_->WaitForOutput("\"last_error\"", 5s));
    const std::string out = sim_->Stdout().substr(before);
    const json::value stats = json::parse(out.substr(0, out.find('\n')));
    // About 3 s of audio heard on the group both devices joined, three MPEG
    // frames (78 ms) to a datagram.
    EXPECT_GT(stats.at("media").as_int64(), 25) << out;
    EXPECT_GT(stats.at("control").as_int64(), 0) << out;
    // The devices must report no errors and no RTP gaps across all the traffic they checked.
    EXPECT_EQ(stats.at("errors"), 0) << out;
    EXPECT_EQ(stats.at("rtp_gaps"), 0) << out;
}

}  // namespace
}  // namespace kor::test
