// A child process for tests: started with its output captured, waited on
// with deadlines, killed when the test ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace kor::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits until the text appears on standard output or standard error;
    // returns whether it did before the time-out.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
    std::string Stdout() const;
    std::string Stderr() const;

    // Writes the line and a newline to the child's standard input.
    bool WriteLine(const std::string& line);

    pid_t pid() const { return pid_; }
    void Signal(int signal);
    // The raw wait status once the process ended, or nothing at the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    void Drain(int fd, std::string& into);

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

}  // namespace kor::test
