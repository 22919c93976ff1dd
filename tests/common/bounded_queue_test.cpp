/*
 * Exercises BoundedQueue as a FIFO of fixed capacity. try_push refuses instead of waiting, push
 * waits for room, pop waits for an item, and pop_for gives up after a timeout with an empty
 * optional. With capacity zero a push completes only when a receiver takes the item. Each test
 * runs the other side on a std::jthread so that one side can block while the test thread drives
 * the other.
 */
#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kor {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, KeepsOrderAndRefusesWhenFull) {
    BoundedQueue<int> queue(3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.try_push(i));
    // With three of three slots in use, the fourth offer is refused and the contents stay
    // unchanged, as the size check shows.
    EXPECT_FALSE(queue.try_push(99));
    EXPECT_EQ(queue.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(queue.pop(), i);
    EXPECT_FALSE(queue.pop_for(10ms).has_value());
}

TEST(BoundedQueue, WaitingPushResumesWhenRoomIsMade) {
    BoundedQueue<int> queue(1);
    queue.push(1);
    std::atomic<bool> pushed = false;
    std::jthread sender([&] {
        queue.push(2);
        pushed = true;
    });
    EXPECT_FALSE(pushed.load()) << "push must wait while the queue is full";
    // Popping 1 frees the only slot, which lets the waiting push of 2 finish; the second pop waits
    // for it if it has not landed yet.
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
    sender.join();
    EXPECT_TRUE(pushed.load());
}

TEST(BoundedQueue, HandOffSenderWaitsUntilTaken) {
    BoundedQueue<int> queue(0);
    std::atomic<bool> returned = false;
    std::jthread sender([&] {
        queue.push(7);
        returned = true;
    });
    // Without a receiver the sender stays inside push.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(queue.pop(), 7);
    sender.join();
    EXPECT_TRUE(returned.load());
}

TEST(BoundedQueue, HandOffTryPushNeedsAWaitingReceiver) {
    BoundedQueue<int> queue(0);
    // No receiver is waiting yet, so a hand-off queue has nowhere to put the item.
    EXPECT_FALSE(queue.try_push(1));
    std::jthread receiver([&] { EXPECT_EQ(queue.pop(), 2); });
    // Offer until the receiver is parked in pop; bounded so a fault cannot hang the test.
    bool delivered = false;
    // 500 tries 2 ms apart give the receiver about a second to reach pop.
    for (int attempt = 0; attempt < 500 && !delivered; ++attempt) {
        delivered = queue.try_push(2);
        if (!delivered) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(delivered);
}

TEST(BoundedQueue, PopUntilDeadlineGetsLateItem) {
    BoundedQueue<std::string> queue(4);
    std::jthread sender([&] {
        std::this_thread::sleep_for(20ms);
        queue.push("late");
    });
    auto item = queue.pop_for(5s);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, "late");
}

TEST(BoundedQueue, ManyProducersLoseNothing) {
    BoundedQueue<int> queue(8);
    constexpr int kPerProducer = 2000;
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
            });
        std::vector<int> last(4, -1);
        for (int n = 0; n < 4 * kPerProducer; ++n) {
            const int v = queue.pop();
            // Each producer's values fill one block of kPerProducer, so dividing recovers the
            // producer: 4123 / 2000 is producer 2.
            const int p = v / kPerProducer;
            EXPECT_GT(v, last[p]) << "per-producer order broken";
            last[p] = v;
        }
    }
    // The producers' jthreads join when the block ends, after all 8000 items have been taken.
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace kor
