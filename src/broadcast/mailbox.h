// The one place a task player's worker waits: samples from its pipeline's
// puller (at most 16 waiting), events (at most 16), packets of live voice
// (handed over one at a time: the sender waits until the worker took it),
// and a deadline of its own (the next tick or wake-up).
#pragma once

#include "gst/pipeline.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kor::broadcast {

struct EndOfItem {};  // the puller's pipeline has nothing more
struct Event {
    std::string name;  // "play", "pause", "stop", ...
};
struct Packet {
    std::string bytes;
};
using Input = std::variant<gst::Sample, EndOfItem, Event, Packet>;

class Mailbox {
public:
    static constexpr std::size_t kSamples = 16;
    static constexpr std::size_t kEvents = 16;
    using Clock = std::chrono::steady_clock;

    // Each waits for room; false once the mailbox is closed (the input is dropped).
    bool PushSample(std::variant<gst::Sample, EndOfItem> sample);
    bool PostEvent(std::string name);
    // Waits until the worker has taken the packet; false when closed.
    bool PushPacket(std::string bytes);

    // The next input, events first; nothing once the deadline has passed.
    std::optional<Input> WaitUntil(Clock::time_point deadline);
    // Releases every waiting sender for good; later inputs are dropped.
    void Close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::variant<gst::Sample, EndOfItem>> samples_;
    std::deque<std::string> events_;
    std::optional<std::string> packet_;
    std::uint64_t packetsTaken_ = 0;
    bool closed_ = false;
};

}  // namespace kor::broadcast
