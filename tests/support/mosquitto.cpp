#include "support/mosquitto.h"

#include "support/korserver_instance.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kor::test {

Mosquitto::Mosquitto() : port_(FreePort()) {
    dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\nallow_anonymous true\n");
    Start();
}

void Mosquitto::Start() {
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c", (dir_ / "mosquitto.conf").string(), "-v"});
    if (!process_->WaitForOutput("running", std::chrono::seconds(10)))
        throw std::runtime_error("mosquitto did not start: " + process_->Stderr());
}

void Mosquitto::Stop() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(10));
}

bool Mosquitto::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_->WaitForOutput(text, timeout);
}

bool Mosquitto::Publish(const std::string& topic, const std::string& payload) const {
    ChildProcess pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", topic, "-m",
                      payload});
    auto status = pub.Wait(std::chrono::seconds(10));
    return status && *status == 0;
}

StderrToFile::StderrToFile() {
    std::fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);  // children must not inherit the real standard error
    const int fd = open((dir_ / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
}

StderrToFile::~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
}

std::string StderrToFile::Text() const {
    std::ifstream in(dir_ / "stderr.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StderrToFile::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Text().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace kor::test
