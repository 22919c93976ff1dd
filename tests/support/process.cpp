/*
 * Spawns a program with its three standard streams connected to pipes and keeps its pid for
 * signals and waits. Two reader threads copy standard output and error into strings under one
 * mutex and notify a condition variable, which WaitForOutput sleeps on; Stdout and Stderr return
 * copies taken under that lock. Wait polls waitpid and caches the status, so later calls and the
 * destructor know the child was reaped. The destructor closes the input pipe, kills and reaps a
 * child still running, then joins the readers, which end when the write ends of their pipes close.
 */
#include "support/process.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kor::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    static std::once_flag ignorePipeSignal;
    // A child that has ended must turn a write to its input into an error, not end the test.
    std::call_once(ignorePipeSignal, [] { std::signal(SIGPIPE, SIG_IGN); });
    int in[2], out[2], err[2];
    // Close-on-exec, so that no other child inherits these pipes and holds them open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the read end of the input pipe and the write ends of the output pipes as
    // descriptors 0 to 2; dup2 clears close-on-exec on those copies, while the originals close at
    // exec because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a full path; the child inherits the
    // parent's environment.
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's pipe ends, so a reader sees end of file once the child's side
    // closes instead of waiting on the parent's own copy.
    close(in[0]);
    stdin_ = in[1];
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    // Each reader owns its descriptor and closes it at end of file.
    outReader_ = std::thread([this, fd = out[0]] { Drain(fd, out_); });
    errReader_ = std::thread([this, fd = err[0]] { Drain(fd, err_); });
}

ChildProcess::~ChildProcess() {
    close(stdin_);
    // status_ is set only by Wait, so a child that ended but was never waited on still gets
    // SIGKILL, which has no effect on an unreaped zombie, before being reaped.
    if (!status_) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
    outReader_.join();
    errReader_.join();
}

void ChildProcess::Drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate checks everything captured so far, so output that arrived before the call
    // counts; each append in Drain wakes the wait to search again.
    return changed_.wait_for(lock, timeout, [&] {
        return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos;
    });
}

std::string ChildProcess::Stdout() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::Stderr() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ChildProcess::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    // A short write counts as failure; with SIGPIPE ignored, writing after the child closed its
    // input returns an error instead of ending the test.
    return write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::Signal(int signal) {
    // Once Wait has reaped the child its pid may be reused, so no signal is sent after that.
    if (!status_) kill(pid_, signal);
}

// Polls every 20 ms with WNOHANG instead of blocking, so the time-out can be kept; a zero time-out
// checks exactly once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kor::test
