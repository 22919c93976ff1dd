/*
 * Runs ffprobe as a child process, with no shell, and turns its JSON output into a MediaInfo, then
 * copies numbers and tags from that info into a media record. RunForOutput starts the program with
 * its standard output on a pipe and reads the pipe to end of file. It then reaps the child and
 * turns a signal or a non-zero exit into an error. NumberOr0 parses the probe's numeric texts
 * strictly, so any other text becomes zero. FillFromProbe only reads what ProbeMedia returned.
 */
#include "api/media_probe.h"

#include "model/codec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kor::api {
namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
    // -1 means there is nothing to close; resetting it to -1 after a manual close keeps the
    // destructor from closing the descriptor again.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    // Pairing init with destroy here frees the file actions on every return path of RunForOutput,
    // including the early error returns.
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Runs the program with these arguments and returns what it wrote to its
// standard output; its error output is discarded.
Result<std::string> RunForOutput(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the child holds only the copy that
    // dup2 places on its standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
    Fd readEnd{pipeFds[0]}, writeEnd{pipeFds[1]};

    SpawnActions spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDOUT_FILENO);
    // The child's error output and standard input are reopened on /dev/null, so it neither writes
    // to this process's error output nor waits for input.
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    // The pointers point into argv's strings, which outlive the spawn call; the trailing nullptr
    // ends the array as posix_spawnp requires.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, so strerror is given
    // `failed`.
    if (int failed = posix_spawnp(&pid, args[0], &spawn.actions, nullptr, args.data(), environ); failed != 0)
        return Error{"cannot run \"" + argv[0] + "\": " + std::strerror(failed)};
    ::close(writeEnd.fd);
    // The parent's write end must be closed before reading; while this process still holds a
    // writer, read would never see end of file.
    writeEnd.fd = -1;

    std::string output;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(readEnd.fd, buffer, sizeof buffer);
        if (got > 0) {
            output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // The wait is retried after an interruption by a signal, so the child is reaped before its
    // status is read.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports that signal; otherwise any non-zero exit code is an
    // error, and output is returned only after exit 0.
    if (WIFSIGNALED(status)) return Error{std::string("signal: ") + strsignal(WTERMSIG(status))};
    if (WEXITSTATUS(status) != 0) return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
    return output;
}

// The whole text as a number of type T, or 0.
template <class T>
T NumberOr0(const std::string& text) {
    T value{};
    // A single leading '+' is skipped because from_chars rejects it; "+128000" gives 128000, while
    // "3/12" stops at '/' and gives 0.
    const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(begin, end, value);
    // Parse errors, trailing characters and empty text (including "+" alone) all give zero.
    if (error != std::errc() || stop != end || begin == end) return T{};
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars accepts "inf" and "nan" for floating types; both become 0 here.
        if (!std::isfinite(value)) return T{};
    }
    return value;
}

}  // namespace

Result<model::MediaInfo> ProbeMedia(const std::filesystem::path& file) {
    auto output = RunForOutput(
        {"ffprobe", "-v", "quiet", "-show_format", "-print_format", "json", "-show_streams", file.string()});
    if (!output) return Error{output.error()};
    return model::FromJsonText<model::MediaInfo>(*output);
}

void FillFromProbe(const model::MediaInfo& info, model::Media& media) {
    const model::MediaFormat& format = info.Format;
    media.BitRate = NumberOr0<double>(format.BitRate);
    media.Duration = NumberOr0<double>(format.Duration);
    media.Track = NumberOr0<std::int64_t>(format.Tags.Track);
    media.SampleRate = 0;
    // These defaults stay when no MP3 stream is found: sample rate 0 and one channel.
    media.Channels = 1;
    // Each MP3 stream overwrites the values of the one before, so the last one wins; absent
    // streams count as an empty list.
    for (const auto& stream : info.Streams.value_or(std::vector<model::MediaStream>{})) {
        if (stream.CodecName != "mp3") continue;
        media.SampleRate = NumberOr0<std::int64_t>(stream.SampleRate);
        media.Channels = stream.Channels;
    }
    media.Title = format.Tags.Title;
    media.Artist = format.Tags.Artist;
    media.Album = format.Tags.Album;
    media.Genre = format.Tags.Genre;
}

}  // namespace kor::api
