#include "common/bus.h"

#include <deque>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kor::bus {
namespace {

std::atomic<std::shared_ptr<DeviceQueue>> deviceChan;

// The process-wide queues are never destroyed: their consumers wait on them
// for the life of the process, also while it exits.

// Hands the device service's broadcast events to BroadcastChan from a thread
// of its own, so that a full broadcast queue delays only this relay.
class BroadcastRelay {
public:
    void Post(BroadcastEvent event) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(event));
            if (!started_) {
                // Lives for the life of the process, like the relay itself.
                std::thread([this] { Run(); }).detach();
                started_ = true;
            }
        }
        wake_.notify_one();
    }

private:
    void Run() {
        for (;;) {
            BroadcastEvent event;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !pending_.empty(); });
                event = std::move(pending_.front());
                pending_.pop_front();
            }
            BroadcastChan().push(std::move(event));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<BroadcastEvent> pending_;
    bool started_ = false;
};

}  // namespace

BoundedQueue<ConfigEntry>& ConfigChan() {
    static auto* queue = new BoundedQueue<ConfigEntry>(kConfigChanLen);
    return *queue;
}

BoundedQueue<BroadcastEvent>& BroadcastChan() {
    static auto* queue = new BoundedQueue<BroadcastEvent>(kBroadcastChanLen);
    return *queue;
}

BoundedQueue<SocketMsgT>& WsMessageChan() {
    static auto* queue = new BoundedQueue<SocketMsgT>(wsMcLen);
    return *queue;
}

BoundedQueue<std::string>& SentryClockChan() {
    static auto* queue = new BoundedQueue<std::string>(kSentryClockChanLen);
    return *queue;
}

void SetDevMsgRever(std::shared_ptr<DeviceQueue> queue) { deviceChan.store(std::move(queue)); }

std::shared_ptr<DeviceQueue> DeviceChan() { return deviceChan.load(); }

bool PostDeviceMessage(Message message) {
    auto queue = deviceChan.load();
    if (!queue) return false;
    queue->push(std::move(message));
    return true;
}

std::any RequestDevice(int msgId, std::any arg) {
    auto reply = std::make_shared<ReplyQueue>(0);
    if (!PostDeviceMessage(Message{msgId, std::move(arg), reply})) return {};
    return reply->pop();
}

bool PostSocketMsg(SocketMsgT message) { return WsMessageChan().try_push(std::move(message)); }

void PostBroadcastEventFromDevice(BroadcastEvent event) {
    static auto* relay = new BroadcastRelay;  // never destroyed: its thread may be waiting at exit
    relay->Post(std::move(event));
}

}  // namespace kor::bus
