// The caller console's task and playlists for several users.
#include "api/task.h"
#include "api/user.h"
#include "db/store.h"
#include "handler/caller.h"
#include "handler/route_call.h"
#include "model/model.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::handler {
namespace {

namespace json = boost::json;

// The exact body of every rights refusal here: reply status 1 with the server's no-permission
// message.
constexpr const char* kNoRight = R"({"status":1,"msg":"没有此操作权限","data":null})";

class CallerConsole : public testing::Test {
protected:
    // Each test runs the handlers in-process on a fresh SQLite file in its own temporary
    // directory; no server binary is started.
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>();
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        ASSERT_TRUE(db::GetSession());
    }

    static std::pair<int, json::value> Call(const std::string& method, const std::string& target, const std::string& alias,
                                            const std::string& body = "") {
        // The alias is passed as the acting user; an empty alias stands for a request with no
        // user, which the routes refuse with 403.
        const websrv::Reply reply = CallRoute(CallerRoutes(), method, "/api/caller/" + target, alias, body);
        return {reply.status, ReplyJson(reply)};
    }
    static void Ok(const std::pair<int, json::value>& reply) {
        EXPECT_EQ(reply.first, 200);
        EXPECT_EQ(json::serialize(reply.second), R"({"status":0,"msg":"","data":null})");
    }
    static json::array Lists(const std::string& alias) {
        auto [http, reply] = Call("GET", "playlist/list", alias);
        EXPECT_EQ(http, 200);
        return reply.at("data").as_array();
    }
    // Returns an empty id instead of calling at(0) on an empty array, so a missing playlist shows
    // up as a failed expectation rather than an exception.
    static std::string OnlyListId(const std::string& alias) {
        const json::array lists = Lists(alias);
        EXPECT_EQ(lists.size(), 1u) << alias;
        return lists.empty() ? "" : std::string(lists.at(0).at("id").as_string());
    }
    static ObjectId AddMedia(const std::string& name) {
        // The pid is a fresh random id rather than a real folder, so these records exist only for
        // playlists to refer to.
        model::Media media{.Pid = ObjectId::New().Hex(), .Name = name, .Type = "audio", .Owner = "admin"};
        media.Id = ObjectId::New();
        EXPECT_TRUE(model::CreateMedia(media));
        return media.Id;
    }

    std::unique_ptr<test::TempDir> dir_;
};

// Eight threads ask for the task at once as the same user; every one must get the same id and the
// store must hold a single caller record.
TEST_F(CallerConsole, EachUserGetsOneCallerTaskEvenWhenFirstRequestsRace) {
    std::vector<std::string> ids(8);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < ids.size(); ++i)
        callers.emplace_back([&ids, i] {
            auto [http, reply] = Call("GET", "task", "teacher");
            if (http == 200) ids[i] = std::string(reply.at("data").at("id").as_string());
        });
    for (auto& caller : callers) caller.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    auto stored = model::FindRecords<model::Task>(model::kBroadcastCollection, {{"type", "caller"}});
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const model::Task& task = stored->front();
    EXPECT_EQ(task.Name, "呼叫台");
    EXPECT_EQ(task.Creator, "teacher");
    // The creation time must be the current time within ten seconds.
    EXPECT_NEAR(static_cast<double>(task.CreateTime), static_cast<double>(std::time(nullptr)), 10);
    // A new caller task starts with no receiver, no playlist and priority 0.
    EXPECT_FALSE(task.Receiver);
    EXPECT_FALSE(task.Playlist);
    EXPECT_EQ(task.Priority, 0u);

    auto [again, reply] = Call("GET", "task", "teacher");
    EXPECT_EQ(again, 200);
    EXPECT_EQ(reply.at("data").at("id"), ids.front().c_str());
    EXPECT_EQ(reply.at("data").at("Type"), "caller");
    // The admin gets a different task from the teacher's, so caller tasks are kept per user.
    EXPECT_NE(Call("GET", "task", "admin").second.at("data").at("id"), ids.front().c_str()) << "one per user";
    auto listed = api::GetBroadcastList("");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty()) << "caller tasks are not broadcast tasks";

    // An empty alias is refused with 403 and the standard no-permission body.
    auto [anonymous, refused] = Call("GET", "task", "");
    EXPECT_EQ(anonymous, 403);
    EXPECT_EQ(json::serialize(refused), kNoRight);
}

TEST_F(CallerConsole, APlaylistIsOpenOnlyToTheUserWhoMadeIt) {
    // The body names admin as the user, but the playlist is stored under the caller's alias, as
    // checked two lines below.
    Ok(Call("POST", "playlist/new", "teacher", R"({"name":"morning","user":"admin","medias":[]})"));
    // A body without medias is still accepted.
    Ok(Call("POST", "playlist/new", "admin", R"({"name":"office"})"));
    const std::string mine = OnlyListId("teacher"), office = OnlyListId("admin");
    EXPECT_EQ(Lists("teacher").at(0).at("user"), "teacher") << "the body's user is replaced";

    // Another user's update or detail request gets the no-permission body rather than not-found.
    EXPECT_EQ(json::serialize(Call("POST", "playlist/update", "admin", R"({"id":")" + mine + R"(","name":"x"})").second),
              kNoRight);
    EXPECT_EQ(json::serialize(Call("GET", "playlist/detail?id=" + mine, "admin").second), kNoRight);
    // A delete listing both playlists removes the caller's own and skips the teacher's, and the
    // reply is still a success.
    Ok(Call("POST", "playlist/delete", "admin", R"({"id":[")" + office + R"(",")" + mine + "\"]}"));
    EXPECT_TRUE(Lists("admin").empty());
    EXPECT_EQ(OnlyListId("teacher"), mine) << "another user's playlist is dropped from a delete";

    // An empty reply text means only the reply's status field, which must be 1, is checked (see
    // the loop).
    struct Case {
        const char* name;
        std::string method, target, alias, body;
        int http;
        std::string reply;
    };
    // Each case is refused; the table pins both the HTTP status and, where given, the exact body,
    // so a change to either shows here.
    const Case cases[] = {
        {"update without id", "POST", "playlist/update", "teacher", R"({"name":"x"})", 403, kNoRight},
        {"update of a missing playlist", "POST", "playlist/update", "teacher",
         R"({"id":"0123456789abcdef01234567","name":"x"})", 500, R"({"status":1,"msg":"not found","data":null})"},
        {"new with no user", "POST", "playlist/new", "", R"({"name":"x"})", 403, kNoRight},
        {"new with an id that exists", "POST", "playlist/new", "teacher", R"({"id":")" + mine + R"(","name":"x"})", 500,
         ""},
        {"new with a wrong body", "POST", "playlist/new", "teacher", R"({"medias":"x"})", 400, ""},
        {"new with an empty body", "POST", "playlist/new", "teacher", "", 400,
         R"({"status":1,"msg":"EOF","data":null})"},
        {"list with no user", "GET", "playlist/list", "", "", 403, kNoRight},
        {"delete with no user", "POST", "playlist/delete", "", R"({"id":[]})", 403,
         R"({"status":1,"msg":"无此操作权权限","data":null})"},
        {"delete with a short id", "POST", "playlist/delete", "teacher", R"({"id":["0123"]})", 400, ""},
        {"detail with no user", "GET", "playlist/detail?id=" + mine, "", "", 403, kNoRight},
        {"detail without id", "GET", "playlist/detail", "teacher", "", 403, kNoRight},
        {"detail with a short id", "GET", "playlist/detail?id=0123", "teacher", "", 500, "\"\""},
        {"detail of a missing playlist", "GET", "playlist/detail?id=0123456789abcdef01234567", "teacher", "", 500,
         R"({"status":1,"msg":"not found","data":null})"},
    };
    // The cases run in order against the teacher's single playlist, and none of them may alter it.
    for (const auto& c : cases) {
        auto [http, reply] = Call(c.method, c.target, c.alias, c.body);
        EXPECT_EQ(http, c.http) << c.name;
        if (!c.reply.empty()) {
            EXPECT_EQ(json::serialize(reply), c.reply) << c.name;
        } else {
            EXPECT_EQ(reply.at("status"), 1) << c.name;
        }
    }
    // The name is still the one set at creation, so none of the refused updates was applied.
    EXPECT_EQ(Lists("teacher").at(0).at("name"), "morning") << "nothing changed";
}

TEST_F(CallerConsole, TheDetailFollowsThePlaylistAndSkipsMediaThatAreGone) {
    // Two records are added straight into the media collection, bypassing the upload route.
    const ObjectId a = AddMedia("A"), b = AddMedia("B");
    Ok(Call("POST", "playlist/new", "teacher",
            R"({"name":"list","medias":[")" + a.Hex() + R"(",")" + b.Hex() + R"(",")" + a.Hex() + "\"]}"));
    const std::string id = OnlyListId("teacher");
    auto names = [&] {
        auto [http, reply] = Call("GET", "playlist/detail?id=" + id, "teacher");
        EXPECT_EQ(http, 200);
        std::vector<std::string> out;
        for (const auto& media : reply.at("data").as_array()) out.push_back(std::string(media.at("name").as_string()));
        return out;
    };
    // The detail resolves the ids in playlist order, so A, B, A comes back with the duplicate
    // kept.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "A"}));
    // Removing B from the collection directly leaves the playlist's stored ids unchanged.
    ASSERT_TRUE(model::RemoveRecords(model::kMediaCollection, model::IdIs(b)));
    // B's id now finds no media, so it is skipped and only the two A entries remain.
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "A"}));

    // The update body has no medias key, and this clears the playlist's media.
    Ok(Call("POST", "playlist/update", "teacher", R"({"id":")" + id + R"(","name":"renamed"})"));
    EXPECT_TRUE(names().empty()) << "an update without media empties the list";
    // With no media the list entry serializes as just id, user and name, in that order, without a
    // medias key.
    EXPECT_EQ(json::serialize(Lists("teacher").at(0)), R"({"id":")" + id + R"(","user":"teacher","name":"renamed"})")
        << "an empty media list is left out";
}

}  // namespace
}  // namespace kor::handler
