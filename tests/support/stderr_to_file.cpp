/*
 * Points descriptor 2 at a log file in its own temporary folder for the object's lifetime and
 * restores the previous standard error on destruction. Text rereads the whole file on each call,
 * and WaitFor polls Text every 50 ms until the text appears or the deadline passes.
 */
#include "support/stderr_to_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace kor::test {

StderrToFile::StderrToFile() {
    // Buffered stdio output is flushed first so text written before the switch goes to the old
    // target, not into the file.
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
