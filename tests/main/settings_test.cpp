/*
 * Tests parseParm, which reads a JSON config file into a Settings that already holds the built-in
 * defaults. The table test parses each file into fresh defaults while capturing stdout, then
 * checks the status and a one-line rendering of the network fields. The second test checks that
 * the deployment keys are copied as given, and what a fresh Settings holds.
 */
#include "main/settings.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kor::main {
namespace {

// Renders the network fields as one string, so the defaults read "443 localhost:1883
// localhost:27017".
std::string Describe(const Settings& s) {
    return std::to_string(s.ListenPort) + " " + s.MqServer + ":" + std::to_string(s.MqPort) + " " + s.Db + ":" +
           std::to_string(s.DbPort);
}

// The cases fix these rules: zero and empty values leave the default, keys match in any letter
// case, and unknown keys are skipped. A type error, fraction, syntax error, empty file or
// non-object rejects the whole file, and every field keeps its default.
TEST(ParseParm, AppliesNonEmptyValuesOrNothing) {
    struct Case {
        const char* name;
        const char* file;  // nullptr: no file at all
        bool ok;
        const char* expected;
    } cases[] = {
        {"missing file", nullptr, false, "443 localhost:1883 localhost:27017"},
        {"only db", R"({"db": "db.school.lan"})", true, "443 localhost:1883 db.school.lan:27017"},
        {"zero and empty change nothing", R"({"listen-port": 0, "mq-server": ""})", true,
         "443 localhost:1883 localhost:27017"},
        {"every key", R"({"listen-port": 8443, "mq-server": "mq", "mq-port": 1884, "db": "d", "db-port": 27018})", true,
         "8443 mq:1884 d:27018"},
        {"keys without regard to case", R"({"LISTEN-PORT": 9443, "Mq-Server": "m"})", true,
         "9443 m:1883 localhost:27017"},
        {"unknown keys ignored", R"({"colour": [1, 2], "db-port": 1})", true, "443 localhost:1883 localhost:1"},
        {"wrong type rejects the whole file", R"({"db": "good", "listen-port": "8443"})", false,
         "443 localhost:1883 localhost:27017"},
        {"fraction rejects the whole file", R"({"db": "good", "mq-port": 1883.5})", false,
         "443 localhost:1883 localhost:27017"},
        {"malformed JSON", R"({"db": "good",)", false, "443 localhost:1883 localhost:27017"},
        {"empty file", "", false, "443 localhost:1883 localhost:27017"},
        {"not an object", R"(["db"])", false, "443 localhost:1883 localhost:27017"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        // A null text names a file that is never written, which gives the missing-file case.
        const std::string file = c.file ? dir.Write("korserver.conf", c.file).string() : (dir / "absent.conf").string();
        Settings settings;
        // Stdout is captured because a failed parse must log an ERROR line containing the exact
        // text that parsed.error() returns.
        testing::internal::CaptureStdout();
        const Status parsed = parseParm(file, settings);
        const std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parsed.ok(), c.ok) << parsed.error();
        EXPECT_EQ(Describe(settings), c.expected);
        if (!c.ok) {
            EXPECT_NE(logged.find("ERROR"), std::string::npos) << "the error is logged";
            EXPECT_NE(logged.find(parsed.error()), std::string::npos) << logged;
        }
    }
}

TEST(ParseParm, DeploymentSettings) {
    test::TempDir dir;
    const auto file = dir.Write("korserver.conf", R"({"db-engine": "sqlite", "db-file": "/tmp/k.db",
        "media-dir": "/srv/media/", "tls-cert": "c.pem", "tls-key": "k.pem",
        "api-token": "0123456789abcdef0123456789abcdef", "admin-password": "pw", "jwt-fallback-key": "key"})");
    Settings settings;
    ASSERT_TRUE(parseParm(file.string(), settings).ok());
    EXPECT_EQ(settings.DbEngine, "sqlite");
    EXPECT_EQ(settings.DbFile, "/tmp/k.db");
    EXPECT_EQ(settings.MediaDir, "/srv/media/");
    EXPECT_EQ(settings.TlsCert, "c.pem");
    EXPECT_EQ(settings.TlsKey, "k.pem");
    EXPECT_EQ(settings.ApiToken, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(settings.AdminPassword, "pw");
    EXPECT_EQ(settings.JwtFallbackKey, "key");

    // A fresh Settings shows the starting values: MongoDB, the default media directory and no API
    // token. Version includes its trailing newline.
    Settings defaults;
    EXPECT_EQ(defaults.DbEngine, "mongodb");
    EXPECT_EQ(defaults.MediaDir, "/home/korserver/media/");
    EXPECT_TRUE(defaults.ApiToken.empty()) << "no built-in token";
    EXPECT_EQ(std::string(Version), "1.1.1\n");
}

}  // namespace
}  // namespace kor::main
