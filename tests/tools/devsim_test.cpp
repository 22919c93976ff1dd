// The simulated device against a real mosquitto: it reports like a device,
// obeys broadcast commands, answers request/reply calls and reports the
// datagrams that break the broadcast stream's format.
#include "support/mosquitto.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kor::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Matches the port in the broadcast addresses the tests publish, so Send reaches the group and
// port the simulator joins.
constexpr int kPort = 10555;

class Devsim : public testing::Test {
protected:
    // Starts a three-device simulator against the broker and waits for its ready line. It then
    // starts mosquitto_sub on every device topic, with -v so that each line is the topic followed
    // by the payload. Waiting for the broker to log that subscription means no report a test
    // triggers afterwards is missed.
    void SetUp() override {
        sim_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            DEVSIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker_.port()), "--count", "3", "--prefix", "t-"});
        ASSERT_TRUE(sim_->WaitForOutput("devsim ready 3 devices", 15s)) << sim_->Stderr();
        seen_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-v", "-t",
            "korvane/device/#"});
        ASSERT_TRUE(broker_.WaitForLog("korvane/device/# (QoS 0)", 10s));
    }

    // The output length is recorded before asking, so the parsed line is the first complete one
    // printed after the request; "last_error" marks that a reply has appeared, and the loop then
    // waits up to about 1 s for its newline.
    json::object Stats() {
        const std::size_t before = sim_->Stdout().size();
        EXPECT_TRUE(sim_->WriteLine("stats"));
        EXPECT_TRUE(sim_->WaitForOutput("\"last_error\"", 5s));
        for (int i = 0; i < 50 && sim_->Stdout().find('\n', before) == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        const std::string out = sim_->Stdout();
        // If no newline arrived, find returns npos and substr takes the rest of the output.
        const std::string line = out.substr(before, out.find('\n', before) - before);
        return json::parse(line).as_object();
    }

    // Sends from an unbound socket straight to the group, so a simulator on the same host receives
    // it through multicast loopback.
    static void Send(const std::vector<unsigned char>& datagram) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, "231.10.5.84", &to.sin_addr);
        EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
        close(fd);
    }

    // Frame layout: flag byte 0xD5, payload length as two big-endian bytes, then a type byte,
    // which these tests set to 0 for control JSON and 1 for media. A 40-byte payload of type 1
    // starts D5 00 28 01.
    static std::vector<unsigned char> Framed(int type, const std::vector<unsigned char>& payload) {
        std::vector<unsigned char> d{0xD5, static_cast<unsigned char>(payload.size() >> 8),
                                     static_cast<unsigned char>(payload.size() & 0xFF), static_cast<unsigned char>(type)};
        d.insert(d.end(), payload.begin(), payload.end());
        return d;
    }

    // A 40-byte RTP header and body: 0x80 is version 2 with no padding, extension or CSRCs, byte 1
    // is payload type 14 with the marker clear, and bytes 2 and 3 hold the sequence number
    // big-endian, so 65535 gives FF FF.
    static std::vector<unsigned char> Rtp(int sequence) {
        std::vector<unsigned char> p(40, 0);
        p[0] = 0x80;
        p[1] = 14;
        p[2] = static_cast<unsigned char>(sequence >> 8);
        p[3] = static_cast<unsigned char>(sequence & 0xFF);
        return p;
    }

    Mosquitto broker_;
    std::unique_ptr<ChildProcess> sim_, seen_;
};

TEST_F(Devsim, ReportsItsDevicesOnlineAndOffline) {
    ASSERT_TRUE(sim_->WriteLine("online all"));
    ASSERT_TRUE(seen_->WaitForOutput("t-0002", 10s));
    ASSERT_TRUE(sim_->WriteLine("offline 1"));
    ASSERT_TRUE(seen_->WaitForOutput(R"(korvane/device/offline {"DeviceID":"t-0001"})", 10s));
    const std::string out = seen_->Stdout();
    const auto first = out.find("korvane/device/state ");
    ASSERT_NE(first, std::string::npos);
    // 21 is the length of "korvane/device/state ", so this parses the payload of the first state
    // report up to its line end.
    json::value report = json::parse(out.substr(first + 21, out.find('\n', first) - first - 21));
    EXPECT_EQ(report.at("DeviceID"), "t-0000");
    EXPECT_EQ(report.at("base").at("ipaddr"), "127.0.1.1");
    EXPECT_TRUE(report.as_object().contains("scenario"));
    EXPECT_NE(out.find(R"("ipaddr":"127.0.1.3")"), std::string::npos);

    ASSERT_TRUE(sim_->WriteLine("ipcall 2 offhook"));
    EXPECT_TRUE(seen_->WaitForOutput(R"({"DeviceID":"t-0002","ipcall":{"state":"offhook"}})", 10s));
    ASSERT_TRUE(sim_->WriteLine("nonsense"));
    EXPECT_TRUE(sim_->WaitForOutput("error: unknown command nonsense", 5s));
}

TEST_F(Devsim, JoinsTheGroupOnStartChecksTheStreamAndReportsStop) {
    ASSERT_TRUE(broker_.Publish("korvane/device/control/t-0000",
                                R"({"broadcast":{"addr":"231.10.5.84:10555","state":"start","taskid":"T1","taskname":"Bell"}})"));
    ASSERT_TRUE(seen_->WaitForOutput(
        R"({"DeviceID":"t-0000","broadcast":{"taskid":"T1","state":"start","taskname":"Bell","addr":"231.10.5.84:10555"}})",
        10s));
    std::this_thread::sleep_for(300ms);  // the listener joins on its own thread

    const std::string control = R"({"state":"play","mediaName":"a.mp3","mediaType":"media"})";
    Send(Framed(0, std::vector<unsigned char>(control.begin(), control.end())));
    for (int seq : {65534, 65535, 0, 1, 3}) Send(Framed(1, Rtp(seq)));  // wraps, then one lost
    Send({0xD4, 0, 0, 1});                                             // bad flag
    Send({0xD5, 0, 9, 1, 0});                                          // length says 9, carries 1
    const std::string badControl = R"({"state":"dance","mediaName":"","mediaType":""})";
    Send(Framed(0, std::vector<unsigned char>(badControl.begin(), badControl.end())));

    json::object stats;
    // Polls stats up to 50 times, 100 ms apart, until all nine datagrams have been counted.
    for (int i = 0; i < 50; ++i) {
        stats = Stats();
        if (stats.at("datagrams").as_int64() >= 9) break;
        std::this_thread::sleep_for(100ms);
    }
    // Nine datagrams were sent: two framed control messages, five media packets and two broken
    // frames. Three errors are expected, matching the bad flag, the short frame and the unknown
    // state "dance"; the skip from 1 to 3 shows as the single RTP gap, while 65535 to 0 does not.
    EXPECT_EQ(stats.at("datagrams"), 9);
    EXPECT_EQ(stats.at("control"), 2);
    EXPECT_EQ(stats.at("media"), 5);
    EXPECT_EQ(stats.at("rtp_gaps"), 1);
    EXPECT_EQ(stats.at("errors"), 3);
    EXPECT_NE(stats.at("last_error").as_string().find("dance"), std::string::npos) << json::serialize(stats);

    ASSERT_TRUE(broker_.Publish("korvane/device/control/t-0000",
                                R"({"broadcast":{"state":"stop","taskid":"T1","taskname":"Bell"}})"));
    EXPECT_TRUE(seen_->WaitForOutput(R"({"DeviceID":"t-0000","broadcast":{"taskid":"T1","state":"stop","taskname":"Bell"}})",
                                     10s));
    ASSERT_TRUE(sim_->WriteLine("quit"));
    auto status = sim_->Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << "a failed check fails the run";
}

TEST_F(Devsim, AnswersRequestsAndRefusesBadCommands) {
    ASSERT_TRUE(broker_.Publish("korvane/srv/rpc/request/t-0002", R"({"action":"offer","uuid":"u-42"})"));
    ASSERT_TRUE(seen_->WaitForOutput(
        R"(korvane/device/rpc/response {"status":0,"msg":"ok","uuid":"u-42","data":{"device":"t-0002","action":"offer"}})",
        10s));
    // This start lacks taskid and taskname, and the next publish is not JSON on a topic no
    // simulated device uses; the test expects one error in total from the two.
    ASSERT_TRUE(broker_.Publish("korvane/device/control/t-0001", R"({"broadcast":{"state":"start","addr":"10.0.0.1:5"}})"));
    ASSERT_TRUE(broker_.Publish("korvane/device/control/someone-else", "not json"));
    json::object stats;
    // Stats is called in the loop condition, so stats holds the latest reply whether the loop ends
    // on the count or on the limit.
    for (int i = 0; i < 50 && (stats = Stats()).at("errors").as_int64() == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stats.at("errors"), 1) << json::serialize(stats);
    // rpcs counts the single request answered above.
    EXPECT_EQ(stats.at("rpcs"), 1);

    ASSERT_TRUE(sim_->WriteLine("quit"));
    auto status = sim_->Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
}

TEST(DevsimUsage, RefusesUnknownOptions) {
    // Started with only --count and no --broker, the simulator is expected to exit with status 2
    // and a usage line on standard error.
    ChildProcess sim({DEVSIM_BINARY, "--count", "2"});
    auto status = sim.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    EXPECT_NE(sim.Stderr().find("usage: devsim"), std::string::npos);
}

}  // namespace
}  // namespace kor::test
