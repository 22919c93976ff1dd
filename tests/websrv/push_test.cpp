// The push channel inside this process: a real TLS server with the
// broadcaster, fed through PostSocketMsg, and real WebSocket clients.
#include "common/bus.h"
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "websrv/websrv.h"
#include "websrv/wsocket/wsocket.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "fedcba9876543210fedcba9876543210";

class Push : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static TempDir dir;
        MakeCertificate(dir / "c.pem", dir / "k.pem");
        port_ = FreePort();
        websrv::Initialize({.port = port_, .version = "test\n", .tlsCert = (dir / "c.pem").string(),
                            .tlsKey = (dir / "k.pem").string(), .apiToken = kToken, .address = "127.0.0.1"},
                           {websrv::wsocket::SocketRoute(kToken)});
        websrv::wsocket::InitWebsocket();
        for (int i = 0; i < 100 && !HttpsClient(port_).Open(); ++i) std::this_thread::sleep_for(50ms);
    }

    static std::string Target() { return std::string("/socket?token=") + kToken; }

    // Offers until the queue takes it (the broadcaster drains it continuously).
    static void Post(const std::string& type, boost::json::value payload) {
        for (int i = 0; i < 2000; ++i) {
            if (bus::PostSocketMsg({type, payload})) return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "the WebSocket queue never drained";
    }

    static int port_;
};

int Push::port_ = 0;

TEST_F(Push, EveryClientGetsEveryMessageInOrder) {
    // A client that never sends anything still receives.
    WsClient a(port_, Target()), b(port_, Target());
    ASSERT_TRUE(a.connected() && b.connected());
    std::this_thread::sleep_for(100ms);  // both registered before the first push
    for (int i = 0; i < 20; ++i) Post("broadcast/status", {{"taskId", "t"}, {"state", i}});
    for (WsClient* client : {&a, &b})
        for (int i = 0; i < 20; ++i) {
            auto text = client->ReadText(5s);
            ASSERT_TRUE(text.has_value()) << i;
            EXPECT_EQ(*text, R"({"type":"broadcast/status","payload":{"taskId":"t","state":)" + std::to_string(i) + "}}");
        }
}

TEST_F(Push, AnAbruptlyClosedClientDoesNotStopTheOthers) {
    WsClient gone(port_, Target()), stays(port_, Target());
    ASSERT_TRUE(gone.connected() && stays.connected());
    std::this_thread::sleep_for(100ms);
    gone.Abort();
    Post("device/offline", {{"DeviceID", "d1"}});
    auto text = stays.ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"device/offline","payload":{"DeviceID":"d1"}})");
}

TEST_F(Push, AClientThatNeverReadsIsDroppedAndDelaysNobody) {
    WsClient stalled(port_, Target()), reader(port_, Target());
    ASSERT_TRUE(stalled.connected() && reader.connected());
    std::this_thread::sleep_for(100ms);
    // Far more than the socket buffers and the per-client backlog hold.
    const std::string big(64 * 1024, 'x');
    constexpr int kMessages = 600;
    std::jthread producer([&] {
        for (int i = 0; i < kMessages; ++i) Post("device/state", {{"n", i}, {"pad", big}});
    });
    for (int i = 0; i < kMessages; ++i) {
        auto text = reader.ReadText(10s);
        ASSERT_TRUE(text.has_value()) << "reader stalled at " << i;
        ASSERT_NE(text->find("\"n\":" + std::to_string(i) + ","), std::string::npos) << i;
    }
    // The stalled client was disconnected: reading it now ends with the close
    // after fewer than all messages.
    int got = 0;
    while (stalled.ReadText(5s)) ++got;
    EXPECT_LT(got, kMessages);
    EXPECT_FALSE(stalled.connected());
}

TEST_F(Push, WithoutClientsMessagesAreDiscarded) {
    for (int i = 0; i < 1000; ++i) Post("device/state", i);
    WsClient late(port_, Target());
    ASSERT_TRUE(late.connected());
    std::this_thread::sleep_for(100ms);
    Post("device/state", "fresh");
    auto text = late.ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"device/state","payload":"fresh"})");
}

}  // namespace
}  // namespace kor::test

// The server started here lives for the life of the process, as it does in
// korserver; the process therefore ends without running static destructors
// under its threads.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    std::_Exit(result);
}
