#include "db/store.h"
#include "support/stderr_to_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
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
    test::StderrToFile log;
    auto waitFor = [&](auto condition) {  // at most 8 s; retries are 5 s apart
        for (int i = 0; i < 160; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };

    Initialize({.engine = "sqlite", .file = file.string()});
    EXPECT_FALSE(GetSession().ok());
    const bool retried = log.WaitFor("连接数据库失败, 5s后重试...", 8s);
    std::filesystem::create_directory(dir / "not-yet");
    const bool connected = waitFor([] { return GetSession().ok(); });
    EXPECT_TRUE(retried) << log.Text();
    ASSERT_TRUE(connected);
    EXPECT_NE(log.Text().find("db init:  " + file.string() + ": unable to open database file"), std::string::npos)
        << log.Text();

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
