// A first-in-first-out queue between threads with a fixed capacity.
// Capacity 0 is a hand-off: a waiting push returns only once a receiver has
// taken the item, and a non-waiting push succeeds only while a receiver waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace kor {

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Waits while the queue is full (for a hand-off: until a receiver took it).
    void push(T item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return items_.size() < Slots(); });
        items_.push_back(std::move(item));
        const std::uint64_t ticket = pushed_++;
        available_.notify_one();
        if (capacity_ == 0) taken_.wait(lock, [&] { return popped_ > ticket; });
    }

    // Queues the item only if that needs no waiting; returns whether it did.
    bool try_push(T item) {
        std::lock_guard lock(mutex_);
        const bool room = capacity_ == 0 ? items_.size() < waiting_receivers_ : items_.size() < capacity_;
        if (!room) return false;
        items_.push_back(std::move(item));
        ++pushed_;
        available_.notify_one();
        return true;
    }

    T pop() {
        std::unique_lock lock(mutex_);
        ++waiting_receivers_;
        available_.wait(lock, [&] { return !items_.empty(); });
        --waiting_receivers_;
        return Take();
    }

    // Waits at most until the deadline; nothing when no item came by then.
    template <class Clock, class Duration>
    std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock lock(mutex_);
        ++waiting_receivers_;
        const bool got = available_.wait_until(lock, deadline, [&] { return !items_.empty(); });
        --waiting_receivers_;
        if (!got) return std::nullopt;
        return Take();
    }

    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        return pop_until(std::chrono::steady_clock::now() + timeout);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    // A hand-off holds at most one item in passing.
    std::size_t Slots() const { return capacity_ == 0 ? 1 : capacity_; }

    T Take() {
        T item = std::move(items_.front());
        items_.pop_front();
        ++popped_;
        room_.notify_one();
        if (capacity_ == 0) taken_.notify_all();
        return item;
    }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable available_, room_, taken_;
    std::deque<T> items_;
    std::uint64_t pushed_ = 0, popped_ = 0;
    std::size_t waiting_receivers_ = 0;
};

}  // namespace kor
