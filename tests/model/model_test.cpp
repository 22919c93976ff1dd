/*
 * Tests the model operations on the shared database session. The first test needs no session to
 * exist and expects each operation to fail at once with the same error. The fixture then opens one
 * SQLite database per suite, so the later tests share its data and rely on running in order.
 */
#include "db/store.h"
#include "model/model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kor::model {
namespace {

// Runs first in this file: the shared session does not exist yet.
TEST(ModelWithoutSession, EveryOperationFailsAtOnce) {
    // If an earlier test already opened the session, this check fails instead of testing the
    // connected path by mistake.
    ASSERT_FALSE(db::GetSession().ok()) << "another test opened the shared session first";
    EXPECT_EQ(Init().error(), "数据库无法连接。");
    EXPECT_EQ(CreateMedia(Media{}).error(), "数据库无法连接。");
    EXPECT_EQ(GetMediaById(ObjectId::New()).error(), "数据库无法连接。");
    EXPECT_EQ(IsUserDirExisted("admin").error(), "数据库无法连接。");
}

class ModelStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Function-local static, so the database file lives until the program ends and not just
        // until this function returns.
        static test::TempDir dir;
        db::Initialize({.engine = "sqlite", .file = (dir / "korsrv.db").string()});
        ASSERT_TRUE(db::GetSession().ok());
    }

    // Decodes the body and encodes the stored document as a real user would be. It returns only
    // the insert's status, so callers can check unique-index rejections.
    static Status InsertUser(const char* body) {
        auto user = FromJsonText<User>(body);
        EXPECT_TRUE(user.ok()) << user.error();
        auto document = ToDocument(*user);
        EXPECT_TRUE(document.ok());
        return (*db::GetSession())->Insert(kUserCollection, *document);
    }
};

TEST_F(ModelStore, MediaCreateReadAndTopFolder) {
    Media folder{.Pid = "", .Name = "teacher1", .Type = "folder", .Owner = "teacher1"};
    folder.Id = ObjectId::New();
    ASSERT_TRUE(CreateMedia(folder).ok());
    Media file{.Pid = folder.Id.Hex(), .Name = "bell.mp3", .Type = "mp3", .Duration = 2.5, .Owner = "teacher1"};
    ASSERT_TRUE(CreateMedia(file).ok());

    auto read = GetMediaById(folder.Id);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read->has_value());
    // Comparing the serialized JSON of both records checks that every field survived the store.
    EXPECT_EQ(json::serialize(ToJson(**read)), json::serialize(ToJson(folder)));
    EXPECT_EQ((*read)->Owner, "teacher1");

    auto missing = GetMediaById(ObjectId::New());
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    EXPECT_TRUE(*IsUserDirExisted("teacher1"));
    EXPECT_FALSE(*IsUserDirExisted("teacher2"));
}

TEST_F(ModelStore, IndexFailureStopsAtFirstKey) {
    // Runs before the test that makes the indexes. Duplicate phones already stored: the "phone" index cannot be made, and
    // "ic" and "num" after it are not attempted.
    auto session = *db::GetSession();
    // Two users with phone "9" make a unique phone index impossible to build.
    ASSERT_TRUE(session->Insert("user", {{"alias", "x1"}, {"phone", "9"}}).ok());
    ASSERT_TRUE(session->Insert("user", {{"alias", "x2"}, {"phone", "9"}}).ok());
    testing::internal::CaptureStderr();
    auto made = Init();
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "E11000 duplicate key error collection: korsrv.user index: phone_1");
    EXPECT_NE(logged.find(made.error()), std::string::npos);
    // Both inserts with the same ic succeed only if Init stopped at the phone index and never
    // built the ic index.
    EXPECT_TRUE(session->Insert("user", {{"alias", "x3"}, {"ic", "same"}}).ok());
    EXPECT_TRUE(session->Insert("user", {{"alias", "x4"}, {"ic", "same"}}).ok()) << "ic index was attempted";
    // All users are removed, so the next test builds the indexes on an empty collection.
    ASSERT_TRUE(session->Remove("user", {}, true).ok());
}


TEST_F(ModelStore, UserIndexesAreUniqueAndSparse) {
    // Init must be repeatable. Users without ic or phone do not collide, since the indexes are
    // sparse. A repeated ic, alias or phone fails with an error naming that index, which leaves
    // three users.
    ASSERT_TRUE(Init().ok());
    ASSERT_TRUE(Init().ok()) << "ensuring twice must succeed";
    EXPECT_TRUE(InsertUser(R"({"uname":"a","alias":"a"})").ok());
    EXPECT_TRUE(InsertUser(R"({"uname":"b","alias":"b"})").ok()) << "two users without ic";
    EXPECT_TRUE(InsertUser(R"({"uname":"c","alias":"c","ic":"IC-1","phone":"1"})").ok());
    const std::pair<const char*, const char*> duplicates[] = {
        {R"({"uname":"d","alias":"d","ic":"IC-1"})", "index: ic_1"},
        {R"({"uname":"e","alias":"a"})", "index: alias_1"},
        {R"({"uname":"f","alias":"f","phone":"1"})", "index: phone_1"},
    };
    for (const auto& [body, index] : duplicates) {
        auto inserted = InsertUser(body);
        ASSERT_FALSE(inserted.ok()) << body;
        EXPECT_EQ(inserted.error(), std::string("E11000 duplicate key error collection: korsrv.user ") + index);
    }
    EXPECT_EQ(*(*db::GetSession())->Count(kUserCollection, {}), 3);
}

}  // namespace
}  // namespace kor::model
