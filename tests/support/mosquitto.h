// A real mosquitto broker on a free loopback port, and its command-line
// clients as test peers.
#pragma once

#include "support/process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace kor::test {

class Mosquitto {
public:
    Mosquitto();
    int port() const { return port_; }
    void Stop();
    // Starts again on the same port.
    void Start();
    // Waits until the broker's log shows the text (it logs every subscription).
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
    // Publishes one message with mosquitto_pub; returns whether it was sent.
    bool Publish(const std::string& topic, const std::string& payload) const;

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kor::test
