#include "common/bus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kor::bus {
namespace {

using namespace std::chrono_literals;

// The device queue comes into being once per process, so the tests that
// need it absent and present are one test, in that order.
TEST(DeviceQueue, DropsWhileAbsentThenDeliversInOrder) {
    ASSERT_EQ(DeviceChan(), nullptr);
    EXPECT_FALSE(PostDeviceMessage({MSG_DEVICE_STATE, std::string("early"), nullptr}));
    // A dropped request is answered at once with nothing.
    const std::any reply = RequestDevice(MSG_GET_DEVICE_STATE, std::vector<std::string>{"a"});
    EXPECT_FALSE(reply.has_value());

    auto queue = std::make_shared<DeviceQueue>(kDeviceChanLen);
    SetDevMsgRever(queue);
    ASSERT_EQ(DeviceChan(), queue);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PostDeviceMessage({MSG_DEVICE_STATE, i, nullptr}));
    EXPECT_EQ(queue->size(), 3u) << "the early report must not have been queued";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::any_cast<int>(queue->pop().Arg), i);

    // Request with reply: the handler answers on the message's own hand-off queue.
    std::jthread handler([&] {
        Message m = queue->pop();
        ASSERT_EQ(m.MsgID, MSG_GET_DEVICE_STATE);
        ASSERT_TRUE(m.Resp);
        m.Resp->push(std::any_cast<std::vector<std::string>>(m.Arg).size());
    });
    const std::any answer = RequestDevice(MSG_GET_DEVICE_STATE, std::vector<std::string>{"a", "b"});
    EXPECT_EQ(std::any_cast<std::size_t>(answer), 2u);
}

TEST(WebSocketQueue, FullQueueDropsWithoutWaiting) {
    auto& queue = WsMessageChan();
    for (std::size_t i = 0; i < wsMcLen; ++i)
        ASSERT_TRUE(PostSocketMsg({"device/state", boost::json::value(static_cast<std::int64_t>(i))}));
    EXPECT_FALSE(PostSocketMsg({"device/state", "lost"}));
    EXPECT_EQ(queue.size(), wsMcLen);
    EXPECT_EQ(queue.pop().Payload.as_int64(), 0);
    EXPECT_TRUE(PostSocketMsg({"device/offline", "fits again"}));
}

TEST(BroadcastQueue, DeviceEventsNeverWaitAndKeepTheirOrder) {
    auto& queue = BroadcastChan();
    // Fill the broadcast queue as a stalled broadcast service would leave it.
    for (std::size_t i = 0; i < kBroadcastChanLen; ++i) queue.push({{"type", "filler"}});
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) PostBroadcastEventFromDevice({{"type", "broadcast/start"}, {"seq", i}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the device service was made to wait";

    for (std::size_t i = 0; i < kBroadcastChanLen; ++i) EXPECT_EQ(queue.pop().at("type"), "filler");
    for (int i = 0; i < 300; ++i) {
        auto event = queue.pop_for(5s);
        ASSERT_TRUE(event.has_value()) << "relay lost event " << i;
        EXPECT_EQ(event->at("seq").as_int64(), i);
    }
}

TEST(ProcessQueues, Capacities) {
    EXPECT_EQ(ConfigChan().capacity(), 2000u);
    EXPECT_EQ(BroadcastChan().capacity(), 256u);
    EXPECT_EQ(WsMessageChan().capacity(), 256u);
    EXPECT_EQ(SentryClockChan().capacity(), 120u);
}

}  // namespace
}  // namespace kor::bus
