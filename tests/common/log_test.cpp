/*
 * Checks the two line forms of the logging helpers. A Named logger prints a millisecond timestamp,
 * the name field and a coloured level word to standard output. Plain prints a date-and-time prefix
 * and the formatted message to standard error.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace kor::log {
namespace {

TEST(Log, LevelledLineForm) {
    struct Case {
        const char* name;
        spdlog::level::level_enum level;
        const char* expected;  // name field and coloured level word
    } cases[] = {
        {"hardware", spdlog::level::debug, R"(\[hardware\] \x1b\[37mDEBUG\x1b\[0m)"},
        {"device", spdlog::level::warn, R"(\[  device\] \x1b\[33mWARN\x1b\[0m)"},
        {"webrtc/stream", spdlog::level::err, R"(\[webrtc/s\] \x1b\[31mERROR\x1b\[0m)"},
        {"websrv", spdlog::level::info, R"(\[  websrv\] \x1b\[34mINFO\x1b\[0m)"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        // The name field is eight wide: shorter names are right-aligned with spaces and longer
        // ones are cut, so "webrtc/stream" prints as "webrtc/s".
        Named(c.name)->log(c.level, "hello {}", 42);
        const std::string line = testing::internal::GetCapturedStdout();
        const std::regex form(std::string(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} )") + c.expected +
                              "  hello 42\n$");
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    }
}

// Asking twice for the same name gives the same logger object.
TEST(Log, NamedLoggerIsShared) { EXPECT_EQ(Named("mqclient"), Named("mqclient")); }

TEST(Log, PlainLineForm) {
    testing::internal::CaptureStderr();
    Plain("db init:  {}", "refused");
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} db init:  refused\n$)")))
        << line;
}

}  // namespace
}  // namespace kor::log
