/*
 * Runs a mosquitto broker from a configuration in its own temporary folder, listening on a free
 * loopback port with anonymous access. Stop and Start can alternate; Start builds a new process
 * from the same configuration file, so the port chosen at construction stays. Tests read the
 * broker's verbose log through the child's captured output.
 */
#include "support/mosquitto.h"

#include "support/korserver_instance.h"

#include <csignal>
#include <stdexcept>

namespace kor::test {

Mosquitto::Mosquitto() : port_(FreePort()) {
    dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n");
    Start();
}

void Mosquitto::Start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string(), "-v"});
    // Start returns only after the broker logs "running", so callers can connect at once.
    if (!process_->WaitForOutput("running", std::chrono::seconds(10)))
        throw std::runtime_error("mosquitto did not start: " + process_->Stderr());
}

void Mosquitto::Stop() {
    // SIGKILL ends the broker with no clean shutdown; the Wait reaps it before any later Start
    // replaces the process.
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
}

bool Mosquitto::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_->WaitForOutput(text, timeout);
}

// The exit status of mosquitto_pub decides the result; one still running after 10 s counts as a
// failure and is killed when pub is destroyed.
bool Mosquitto::Publish(const std::string& topic, const std::string& payload) const {
    ChildProcess pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-m",
                      payload});
    auto status = pub.Wait(std::chrono::seconds(10));
    return status && *status == 0;
}

}  // namespace kor::test
