// A device's view of one broadcast task: a UDP socket joined to the
// broadcast group on the task's port (inside the test's network namespace).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kor::test {

class MulticastReceiver {
public:
    explicit MulticastReceiver(int port);
    ~MulticastReceiver();
    MulticastReceiver(const MulticastReceiver&) = delete;
    MulticastReceiver& operator=(const MulticastReceiver&) = delete;

    struct Datagram {
        std::string bytes;
        int sourcePort = 0;
    };
    std::optional<Datagram> Next(std::chrono::milliseconds wait = std::chrono::seconds(2));

private:
    int fd_;
};

}  // namespace kor::test
