/*
 * Implements the mailbox with one mutex and one condition variable shared by every sender and the
 * worker. Each push, take and close notifies all waiters, so a sender blocked on a full queue, or
 * on its packet not yet being taken, rechecks after every change. Close empties all queues and
 * wakes every waiter for good.
 */
#include "broadcast/mailbox.h"

namespace kor::broadcast {

bool Mailbox::PushSample(std::variant<gst::Sample, EndOfItem> sample) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || samples_.size() < kSamples; });
    if (closed_) return false;
    samples_.push_back(std::move(sample));
    changed_.notify_all();
    return true;
}

bool Mailbox::PostEvent(std::string name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || events_.size() < kEvents; });
    if (closed_) return false;
    events_.push_back(std::move(name));
    changed_.notify_all();
    return true;
}

bool Mailbox::PushPacket(std::string bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !packet_; });
    if (closed_) return false;
    packet_ = std::move(bytes);
    // Only one packet is in flight and takes are counted in order, so ours is taken once the count
    // reaches one more than now; e.g. with the count at 4, ours is taken when it becomes 5.
    const std::uint64_t mine = packetsTaken_ + 1;
    changed_.notify_all();
    changed_.wait(lock, [&] { return closed_ || packetsTaken_ >= mine; });
    // Close drops an untaken packet without counting it, so true comes back only when the worker
    // really took ours.
    return packetsTaken_ >= mine;
}

std::optional<Input> Mailbox::WaitUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return !events_.empty() || !samples_.empty() || packet_; });
    std::optional<Input> input;
    if (!events_.empty()) {
        input = Event{std::move(events_.front())};
        events_.pop_front();
    } else if (!samples_.empty()) {
        // Moves the sample or the end mark into the Input variant, which has matching alternatives
        // for both.
        std::visit([&](auto& s) { input = std::move(s); }, samples_.front());
        samples_.pop_front();
    } else if (packet_) {
        input = Packet{std::move(*packet_)};
        packet_.reset();
        ++packetsTaken_;
    } else {
        return std::nullopt;
    }
    changed_.notify_all();
    return input;
}

void Mailbox::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    samples_.clear();
    events_.clear();
    packet_.reset();
    changed_.notify_all();
}

}  // namespace kor::broadcast
