// What each caller may do and see in the area tree.
#include "api/section.h"
#include "api/user.h"
#include "db/store.h"
#include "handler/route_call.h"
#include "handler/section.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kor::handler {
namespace {

namespace json = boost::json;

// One store is shared by every test in the suite; only the last test deletes anything, and only
// the two looping areas.
class SectionRights : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated once and never freed, so the directory outlives every test in the suite.
        dir_ = new test::TempDir();
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        // InitSection runs before the rows below are inserted.
        ASSERT_TRUE(api::InitSection());
        ASSERT_TRUE(api::InitUser("secret"));
        auto session = db::GetSession();
        ASSERT_TRUE(session);
        // A failed ASSERT here returns only from the lambda, so later inserts still run.
        auto insert = [&](const char* id, const char* pid, const char* name, const char* type) {
            ASSERT_TRUE((*session)->Insert("section", {{"_id", id}, {"pid", pid}, {"name", name}, {"type", type}}));
        };
        insert("area-1", "", "Block A", "section");
        insert("area-2", "", "Block B", "section");
        insert("area-3", "", "Empty", "section");
        insert("D1", "area-1", "one", "device");
        insert("D2", "", "two", "device");
        insert("D3", "area-2", "three", "device");
        // A damaged tree: two areas that are each other's parent.
        insert("loop-x", "loop-y", "x", "section");
        insert("loop-y", "loop-x", "y", "section");
        // The teacher is given D1 and D2; the visitor has no device list at all.
        ASSERT_TRUE((*session)->Insert("user", {{"alias", "teacher"}, {"tid", 2}, {"device", json::array{"D1", "D2"}}}));
        ASSERT_TRUE((*session)->Insert("user", {{"alias", "visitor"}, {"tid", 4}}));
    }

    static json::value Call(const std::string& path, const std::string& alias, const std::string& body,
                            int expectedHttp = 200) {
        const websrv::Reply reply = CallRoute(SectionRoutes(), "POST", "/api/section/" + path, alias, body);
        // Every call checks the status it was told to expect, 200 unless given.
        EXPECT_EQ(reply.status, expectedHttp) << path << " as " << alias << ": " << reply.body;
        return ReplyJson(reply);
    }

    // Device ids in the tree as the caller sees it, depth first.
    static void DevicesIn(const json::value& node, std::vector<std::string>& out) {
        if (node.at("type") == "device") out.push_back(std::string(node.at("id").as_string()));
        // Recurses only into array children, so nodes with null children end the walk.
        if (const auto* children = node.as_object().if_contains("children"); children && children->is_array())
            for (const auto& child : children->as_array()) DevicesIn(child, out);
    }

    static test::TempDir* dir_;
};

test::TempDir* SectionRights::dir_ = nullptr;

TEST_F(SectionRights, ATeacherSeesEveryAreaButOnlyTheirDevices) {
    json::value tree = Call("list", "teacher", R"({"id":""})").at("data");
    std::vector<std::string> devices;
    DevicesIn(tree.at(0), devices);
    // D1 is found in an area and D2 at the root; D3 is hidden from the teacher.
    EXPECT_EQ(devices, (std::vector<std::string>{"D1", "D2"}));
    std::vector<std::string> areas;
    for (const auto& child : tree.at(0).at("children").as_array())
        if (child.at("type") == "section") areas.push_back(std::string(child.at("name").as_string()) + "=" +
                                                           json::serialize(child.at("children")));
    EXPECT_EQ(areas, (std::vector<std::string>{
                         R"(Block A=[{"id":"D1","name":"one","pid":"area-1","type":"device"}])", "Block B=[]",
                         "Empty=null"}))
        << "an area whose devices are all hidden has [] children, an empty one null";

    std::vector<std::string> adminDevices;
    DevicesIn(Call("list", "admin", R"({"id":""})").at("data").at(0), adminDevices);
    // The administrator sees all three devices, with no device list of its own.
    EXPECT_EQ(adminDevices.size(), 3u);

    std::vector<std::string> visitorDevices, strangerDevices;
    DevicesIn(Call("list", "visitor", R"({"id":""})").at("data").at(0), visitorDevices);
    DevicesIn(Call("list", "stranger", R"({"id":""})").at("data").at(0), strangerDevices);
    EXPECT_TRUE(visitorDevices.empty());
    EXPECT_TRUE(strangerDevices.empty()) << "no user record: no devices";
}

TEST_F(SectionRights, DeviceListsAreFilteredPerCaller) {
    auto ids = [](const json::value& reply) {
        std::vector<std::string> found;
        for (const auto& d : reply.at("data").as_array()) found.push_back(std::string(d.at("id").as_string()));
        return found;
    };
    // Breadth first: D2 hangs at the root, so it comes before D1 in area-1.
    EXPECT_EQ(ids(Call("device/list", "teacher", R"({"id":"","search":""})")), (std::vector<std::string>{"D2", "D1"}));
    EXPECT_EQ(ids(Call("device/list", "teacher", R"({"id":"area-2","search":""})")), std::vector<std::string>{});
    // "t" matches the names "two" and "three"; no device id contains it.
    EXPECT_EQ(ids(Call("device/list", "admin", R"({"id":"","search":"t"})")), (std::vector<std::string>{"D2", "D3"}));
    // The tree list answers an unknown alias with no devices, but device/list refuses both no user
    // and an unknown user with 400.
    EXPECT_EQ(json::serialize(Call("device/list", "", R"({"id":""})", 400)), R"({"status":1,"msg":"用户未登录","data":null})");
    EXPECT_EQ(json::serialize(Call("device/list", "stranger", R"({"id":""})", 400)),
              R"({"status":1,"msg":"用户不存在","data":null})");
}

TEST_F(SectionRights, OnlyTheAdministratorEditsAndIsRefusedBeforeTheBodyIsRead) {
    for (const char* path : {"new", "update", "delete", "move"}) {
        // The teacher gets the rights message even though the body is broken, so the check runs
        // before the body is read; the administrator gets past it, and the body fails instead.
        EXPECT_EQ(json::serialize(Call(path, "teacher", "{not json", 400)),
                  R"({"status":1,"msg":"非超级管理员无此操作权限。","data":null})")
            << path;
        Call(path, "admin", "{not json", 400);
    }
}

TEST_F(SectionRights, ADamagedTreeWithACycleIsShownOnceAndNeverLoops) {
    json::value tree = Call("list", "admin", R"({"id":"loop-x"})").at("data");
    // loop-y appears once, with an empty children array, instead of leading back to loop-x.
    EXPECT_EQ(json::serialize(tree.at(0).at("children")),
              R"([{"children":[],"id":"loop-y","name":"y","pid":"loop-x","type":"section"}])");
    EXPECT_EQ(Call("device/list", "admin", R"({"id":"loop-x","search":""})").at("data").as_array().size(), 0u);
    Call("delete", "admin", R"({"id":["loop-x"]})");
    // Deleting loop-x removed loop-y as well.
    EXPECT_EQ(Call("list", "admin", R"({"id":"loop-y"})", 500).at("msg"), "分区不存在");
}

}  // namespace
}  // namespace kor::handler
