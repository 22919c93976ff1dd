// An unbounded first-in-first-out work list guarded by its own mutex; the
// breadth-first walks over the area tree and the media folders use it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace kor {

template <class T>
class WorkList {
public:
    void Push(T item) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }

    // The head of the list, or nothing when the list is empty.
    std::optional<T> Pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::size_t Len() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace kor
