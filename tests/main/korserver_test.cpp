// Drives the real korserver binary with a generated configuration.
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/wait.h>

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// Builds the argument list for the binary whose path is compiled in as KORSERVER_BINARY, with one
// config file.
std::vector<std::string> Command(const std::filesystem::path& config) {
    return {KORSERVER_BINARY, "--config", config.string()};
}

// A healthy SQLite start must print the GStreamer banner and a coloured DEBUG line echoing port
// 18443, create the database file, and write only the shim line to stderr. SIGTERM must then end
// the process by that signal rather than by a normal exit.
TEST(Korserver, StartsOnSqliteAndEndsOnSigterm) {
    TempDir dir;
    const auto config = dir.Write("korserver.conf", R"({"db-engine": "sqlite", "db-file": ")" +
                                                         (dir / "korsrv.db").string() + R"(", "listen-port": 18443})");
    ChildProcess server(Command(config));
    ASSERT_TRUE(server.WaitForOutput("started", 15s)) << server.Stdout() << server.Stderr();
    const std::string out = server.Stdout();
    EXPECT_TRUE(out.starts_with("[ GST ] program is linked against GStreamer 1.")) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \[hardware\] )"
                                                  R"(\x1b\[37mDEBUG\x1b\[0m  listen-port 18443, )")))
        << out;
    EXPECT_TRUE(std::filesystem::exists(dir / "korsrv.db"));
    EXPECT_EQ(server.Stderr(), "[ GSTREAMER ] shim init\n") << "a healthy start logs no plain-log lines";

    server.Signal(SIGTERM);
    auto status = server.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end korserver";
    // WTERMSIG is meaningful only for a status that ended by a signal, so WIFSIGNALED is checked
    // first.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// Expects the built-in defaults (port 443, MQTT localhost:1883, MongoDB localhost:27017) and the
// database failure logged twice: as a coloured ERROR on stdout and as a timestamped "db init:"
// line on stderr. The start must still complete.
TEST(Korserver, RejectedConfigurationKeepsDefaultsAndRunsOn) {
    TempDir dir;
    // One wrong-typed value: nothing of the file applies, so the database is
    // MongoDB on localhost, where nothing answers here.
    const auto config = dir.Write("korserver.conf", R"({"db": "127.0.0.1", "db-port": "27017", "db-engine": "sqlite"})");
    ChildProcess server(Command(config));
    ASSERT_TRUE(server.WaitForOutput("连接数据库失败, 5s后重试...", 30s)) << server.Stdout() << server.Stderr();
    const std::string out = server.Stdout();
    EXPECT_NE(out.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("listen-port 443, mq-server localhost:1883, db mongodb localhost:27017"), std::string::npos)
        << out;
    const std::string err = server.Stderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d db init:  \S)"))) << err;
    EXPECT_TRUE(server.WaitForOutput("started", 15s)) << "a database that is down does not stop the start";
    // A zero wait only polls, so no status means the process is still running.
    EXPECT_FALSE(server.Wait(0ms).has_value()) << "korserver ended";
}

// An unknown flag ends the process with exit status 2 and prints the usage line on stderr.
TEST(Korserver, RefusesUnknownArguments) {
    ChildProcess server({KORSERVER_BINARY, "--verbose"});
    auto status = server.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_NE(server.Stderr().find("usage: korserver [--config FILE]"), std::string::npos);
}

}  // namespace
}  // namespace kor::test
