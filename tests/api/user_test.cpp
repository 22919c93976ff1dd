/*
 * Checks the user API against a SQLite store that SetUp empties of users and media before each
 * test. InitUser seeds the administrator and its root folder only when no administrator exists.
 * GetUserDevice counts how often each device id is listed for a user, and UserCanControlDevice
 * checks a list of ids against that table. GetUserType maps a type id to its name.
 */
#include "api/user.h"
#include "common/md5.h"
#include "db/store.h"
#include "model/model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kor::api {
namespace {

class Users : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static test::TempDir dir;
        db::Initialize({.engine = "sqlite", .file = (dir / "korsrv.db").string()});
    }
    void SetUp() override {
        auto session = *db::GetSession();
        (void)session->Remove(model::kUserCollection, {}, true);
        (void)session->Remove(model::kMediaCollection, {}, true);
    }
    static std::int64_t Count(const char* collection, const db::Document& filter) {
        return *(*db::GetSession())->Count(collection, filter);
    }
};

TEST_F(Users, SeedsTheAdministratorOnce) {
    ASSERT_TRUE(InitUser("s3cret").ok());
    auto admin = GetUser("admin");
    ASSERT_TRUE(admin.ok()) << admin.error();
    EXPECT_EQ(admin->Uid.Hex(), "626a06ddb7ba45336327e37e");
    EXPECT_EQ(admin->Uname, "管理员");
    EXPECT_EQ(admin->Tid, 1);
    // The stored password is the MD5 of the alias followed by the password.
    EXPECT_EQ(admin->Pwd, GetMd5Sum("admins3cret"));
    ASSERT_TRUE(admin->Permission.has_value());
    EXPECT_TRUE(admin->Permission->empty());
    // One root folder named after the administrator, with no parent, is created along with it.
    EXPECT_EQ(Count(model::kMediaCollection, {{"owner", "admin"}, {"pid", ""}, {"type", "folder"}, {"name", "admin"}}), 1);

    ASSERT_TRUE(InitUser("other").ok());
    // A second call with another password adds nothing and changes nothing.
    EXPECT_EQ(Count(model::kUserCollection, {}), 1);
    EXPECT_EQ(Count(model::kMediaCollection, {}), 1);
    EXPECT_EQ(GetUser("admin")->Pwd, GetMd5Sum("admins3cret")) << "an existing administrator is never changed";
}

TEST_F(Users, DeletedFolderIsNotRecreatedWhileTheAdministratorExists) {
    ASSERT_TRUE(InitUser("pw").ok());
    ASSERT_TRUE((*db::GetSession())->Remove(model::kMediaCollection, {}, true).ok());
    ASSERT_TRUE(InitUser("pw").ok());
    // The folder is created only together with a new administrator, so removing it is not undone.
    EXPECT_EQ(Count(model::kMediaCollection, {}), 0);
}

TEST_F(Users, WithoutPasswordSettingTheSeededPasswordIsRandom) {
    ASSERT_TRUE(InitUser("").ok());
    auto admin = GetUser("admin");
    ASSERT_TRUE(admin.ok());
    // An empty password still gives a 32-character digest, different from the digest of the alias
    // alone.
    EXPECT_EQ(admin->Pwd.size(), 32u);
    EXPECT_NE(admin->Pwd, GetMd5Sum("admin"));
}

TEST_F(Users, DeviceControl) {
    auto session = *db::GetSession();
    ASSERT_TRUE(session->Insert(model::kUserCollection, {{"alias", "t1"}, {"device", {"A", "B", "A"}}}).ok());
    auto table = GetUserDevice("t1");
    ASSERT_TRUE(table.ok());
    // A device listed twice counts 2.
    EXPECT_EQ(*table, (std::map<std::string, std::size_t>{{"A", 2}, {"B", 1}}));
    EXPECT_TRUE(GetUserDevice("nobody")->empty());

    struct Case {
        const char* alias;
        std::vector<std::string> ids;
        const char* error;
    } cases[] = {
        {"t1", {"B", "A"}, nullptr},
        {"t1", {"B", "C", "D"}, "用户没有设备`C`的控制权限"},
        {"t1", {}, nullptr},
        {"nobody", {"A"}, "用户没有设备`A`的控制权限"},
        {"nobody", {}, nullptr},
    };
    // The first id without control is the one named: C, not D. An empty list passes even for an
    // unknown user, whose device table is empty.
    for (const Case& c : cases) {
        auto allowed = UserCanControlDevice(c.alias, c.ids);
        EXPECT_EQ(allowed.ok(), c.error == nullptr) << c.alias;
        if (c.error) {
            EXPECT_EQ(allowed.error(), c.error);
        }
    }
    EXPECT_EQ(GetUser("nobody").error(), "not found");
}

TEST(UserType, Names) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1, "管理员"}, {2, "教师"}, {3, "学生"}, {4, "访客"}, {0, nullptr}, {5, nullptr}, {-1, nullptr}};
    for (const auto& [tid, name] : cases) {
        model::User user;
        user.Tid = tid;
        auto type = GetUserType(user);
        if (name) {
            EXPECT_EQ(*type, name);
        } else {
            EXPECT_EQ(type.error(), "用户类型ID无效。");
        }
    }
}

}  // namespace
}  // namespace kor::api
