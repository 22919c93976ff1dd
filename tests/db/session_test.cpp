#include "db/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kor::db {
namespace {

using namespace std::chrono_literals;

// The shared session is made once per process: before it exists every
// operation fails, and the retry worker makes it when the store appears.
TEST(SharedSession, AbsentUntilTheRetryWorkerConnects) {
    auto none = GetSession();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "数据库无法连接。");

    test::TempDir dir;
    const auto file = dir / "not-yet" / "korsrv.db";
    // The plain log goes to standard error: send it to a file that the test can watch.
    const auto logFile = dir / "stderr.log";
    std::fflush(stderr);
    const int savedStderr = dup(2);
    const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(logFd, 2);
    close(logFd);
    auto logged = [&] {
        std::ifstream in(logFile);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto waitFor = [&](auto condition) {  // at most 8 s; retries are 5 s apart
        for (int i = 0; i < 160; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    Initialize({.engine = "sqlite", .file = file.string()});
    EXPECT_FALSE(GetSession().ok());
    const bool retried = waitFor([&] { return logged().find("连接数据库失败, 5s后重试...") != std::string::npos; });
    std::filesystem::create_directory(dir / "not-yet");
    const bool connected = waitFor([] { return GetSession().ok(); });
    dup2(savedStderr, 2);
    close(savedStderr);

    EXPECT_TRUE(retried) << logged();
    ASSERT_TRUE(connected);
    EXPECT_NE(logged().find("db init:  " + file.string() + ": unable to open database file"), std::string::npos)
        << logged();

    auto session = GetSession();
    ASSERT_TRUE(session.ok());
    EXPECT_TRUE((*session)->Insert("media", {{"name", "x"}}).ok());
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(MongoEngine, UnreachableServerIsAnErrorValue) {
    // Port 9 on loopback: nothing listens, so the dial is refused at once.
    auto engine = OpenMongo("mongodb://127.0.0.1:9");
    ASSERT_FALSE(engine.ok());
    EXPECT_FALSE(engine.error().empty());
    auto malformed = OpenMongo("mongodb://");
    EXPECT_FALSE(malformed.ok());
}

}  // namespace
}  // namespace kor::db
