// The MQTT client against a real mosquitto, with mosquitto's own clients as
// the devices.
#include "common/bus.h"
#include "mqclient/mqclient.h"
#include "support/mosquitto.h"
#include "support/stderr_to_file.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kor::mqclient {
namespace {

using namespace std::chrono_literals;

// One broker, one device queue and the process-wide MClient serve every test in the suite, so the
// tests use the same connection one after another.
class Mqtt : public testing::Test {
protected:
    // The queue becomes the receiver of device messages before MClient starts and learns the
    // broker's port. The suite then waits for a state report to reach the queue, which shows the
    // subscription is live.
    static void SetUpTestSuite() {
        broker_ = new test::Mosquitto();
        queue_ = std::make_shared<bus::DeviceQueue>(bus::kDeviceChanLen);
        bus::SetDevMsgRever(queue_);
        MClient().Initialize();
        MClient().SetBroker("127.0.0.1", broker_->port());
        ASSERT_TRUE(WaitForStateDelivery()) << "never subscribed";
    }

    // Only the broker is torn down; MClient and the queue stay for the rest of the process.
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }

    // Publishes state reports until one arrives, then empties the queue.
    static bool WaitForStateDelivery() {
        // A probe can be lost while subscribing is still under way, so one is sent every 200 ms
        // until one lands or 30 s pass. The queue is then drained until it stays quiet for 300 ms,
        // so leftover probes do not reach the next test.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            broker_->Publish(kTopicDeviceState, "probe");
            if (queue_->pop_for(200ms)) {
                while (queue_->pop_for(300ms)) {
                }
                return true;
            }
        }
        return false;
    }

    // A device that answers the next RPC request on its topic after `delay`.
    static std::jthread Device(const std::string& id, std::chrono::milliseconds delay, std::string* seen) {
        // mosquitto_sub with -C 1 exits after one message on the device's request topic. Waiting
        // for the broker to log the subscription keeps the request from being published before it
        // exists.
        auto sub = std::make_shared<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-t",
            kTopicRpcRequest + id, "-C", "1"});
        EXPECT_TRUE(broker_->WaitForLog(kTopicRpcRequest + id + " (QoS 0)", 10s)) << "the device never subscribed";
        // The thread holds the shared process, so it outlives this call. It gives up after 15 s
        // without a request, keeps the request without trailing newlines, and waits the delay. It
        // then replies with success and the request's uuid, or sends nothing if the request has no
        // uuid.
        return std::jthread([sub, delay, seen] {
            if (!sub->Wait(15s)) return;
            std::string request = sub->Stdout();
            while (!request.empty() && request.back() == '\n') request.pop_back();
            *seen = request;
            std::this_thread::sleep_for(delay);
            boost::system::error_code ec;
            const auto parsed = boost::json::parse(request, ec);
            if (ec || !parsed.is_object() || !parsed.as_object().contains("uuid")) return;
            const auto uuid = parsed.at("uuid").as_string();
            broker_->Publish(kTopicRpcResponse,
                             R"({"status":0,"msg":"ok","uuid":")" + std::string(uuid) + R"(","data":{"x":1}})");
        });
    }

    static test::Mosquitto* broker_;
    static std::shared_ptr<bus::DeviceQueue> queue_;
};

test::Mosquitto* Mqtt::broker_ = nullptr;
std::shared_ptr<bus::DeviceQueue> Mqtt::queue_;

// Only the exact subscribed topics get through. The three matching messages arrive in publish
// order, each with its payload as a std::string.
TEST_F(Mqtt, DispatchesInArrivalOrderByExactTopic) {
    const std::pair<const char*, const char*> published[] = {
        {"korvane/device/state/extra", "ignored"}, {"korvane/device/stateX", "ignored"},
        {kTopicDeviceState, "s1"},                  {kTopicDeviceOffline, "o1"},
        {kTopicDeviceState, "s2"},                  {kTopicDeviceOnline, "not subscribed"},
    };
    for (const auto& [topic, payload] : published) ASSERT_TRUE(broker_->Publish(topic, payload));
    const std::pair<int, const char*> expected[] = {
        {bus::MSG_DEVICE_STATE, "s1"}, {bus::MSG_DEVICE_OFF_LINE, "o1"}, {bus::MSG_DEVICE_STATE, "s2"}};
    for (const auto& [id, payload] : expected) {
        auto message = queue_->pop_for(5s);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->MsgID, id);
        EXPECT_EQ(std::any_cast<std::string>(message->Arg), payload);
    }
    EXPECT_FALSE(queue_->pop_for(500ms).has_value()) << "a message on another topic came through";
}

// The sent request has the keys action, uuid and param in that order, with a 32-digit lowercase
// hex uuid. The reply is the device's response text as received.
TEST_F(Mqtt, RpcRoundTrip) {
    std::string seen;
    auto device = Device("dev-1", 0ms, &seen);
    RpcRequest request{.Action = "ipcall", .Param = boost::json::value{{"sdp", "x"}}};
    auto reply = MClient().RpcRequest("dev-1", &request);
    device.join();
    ASSERT_TRUE(reply.ok()) << reply.error();
    boost::system::error_code ec;
    const auto sentValue = boost::json::parse(seen, ec);
    ASSERT_FALSE(ec) << seen;
    const auto sent = sentValue.as_object();
    const std::string uuid(sent.at("uuid").as_string());
    EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{32}"))) << uuid;
    EXPECT_EQ(seen, R"({"action":"ipcall","uuid":")" + uuid + R"(","param":{"sdp":"x"}})");
    EXPECT_EQ(*reply, R"({"status":0,"msg":"ok","uuid":")" + uuid + R"(","data":{"x":1}})");
}

// The device answers after 6 s, which is past the client's time-out, so the call fails in under 7
// s. The late reply must then not reach the device queue.
TEST_F(Mqtt, LateReplyIsDroppedAfterTheTimeOut) {
    std::string seen;
    auto device = Device("dev-2", 6000ms, &seen);
    RpcRequest request{.Action = "ipcall"};
    const auto started = std::chrono::steady_clock::now();
    auto reply = MClient().RpcRequest("dev-2", &request);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "RPC请求超时");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    device.join();  // the late reply arrives now and must change nothing
    EXPECT_FALSE(queue_->pop_for(300ms).has_value());
}

TEST_F(Mqtt, EmptyRequestFailsBeforePublishing) {
    auto reply = MClient().RpcRequest("dev-3", nullptr);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "rpc request empty");
}

// Stderr is captured to see the connection loss. After the restart, state reports must arrive
// within 12 s and the offline topic must work again, which shows both subscriptions were renewed.
TEST_F(Mqtt, ReconnectsAndResubscribesAfterABrokerRestart) {
    test::StderrToFile log;
    broker_->Stop();
    EXPECT_TRUE(log.WaitFor("Connect lost: ", 10s)) << log.Text();
    std::this_thread::sleep_for(1s);
    broker_->Start();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForStateDelivery()) << log.Text();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 12s);
    EXPECT_TRUE(log.WaitFor("Mqtt Connectted", 1s)) << log.Text();
    ASSERT_TRUE(broker_->Publish(kTopicDeviceOffline, "after"));
    auto message = queue_->pop_for(5s);
    ASSERT_TRUE(message.has_value()) << "offline subscription not made again";
    EXPECT_EQ(message->MsgID, bus::MSG_DEVICE_OFF_LINE);
}

// A client that was never initialized fails an RPC at once as disconnected; the publish after it
// only has to return.
TEST(MqttWithoutBroker, RpcFailsAsDisconnected) {
    MqClient client;
    RpcRequest request{.Action = "x"};
    auto reply = client.RpcRequest("dev", &request);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "消息队列连接已断开");
    client.Publish("korvane/srv/taskinfo", "dropped without a client");
}

// Class, Index and Param appear only when set, but a zero index and a null param are still
// written.
TEST(RpcRequestJson, KeysAndOmissions) {
    EXPECT_EQ(ToJsonText({.Action = "a", .Uuid = "u"}), R"({"action":"a","uuid":"u"})");
    EXPECT_EQ(ToJsonText({.Action = "a", .Uuid = "u", .Class = "c", .Index = 0, .Param = nullptr}),
              R"({"action":"a","uuid":"u","class":"c","index":0,"param":null})");
}

}  // namespace
}  // namespace kor::mqclient
