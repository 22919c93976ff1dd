// The caller console's routes over HTTPS against the korserver binary.
#include "db/store.h"
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/media_files.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::test {
namespace {

namespace json = boost::json;

class CallerRoutes : public testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own server instance, so the store starts without a caller task and
        // the first request in the race below is the one that must create it.
        server_ = std::make_unique<KorserverInstance>();
        // A fatal failure here makes gtest skip the test body, so client_ is never used while
        // null.
        ASSERT_TRUE(server_->WaitUntilServing());
        client_ = std::make_unique<HttpsClient>(server_->port());
    }

    // Sends the API token with every request and expects HTTP 200 whatever the reply's own status
    // field says; json::parse throws if the body is not JSON.
    json::value Call(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& contentType = "application/json") {
        auto reply = client_->Request(method, target, {{"token", KorserverInstance::kToken}, {"Content-Type", contentType}},
                                      body);
        EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
        return json::parse(reply.body);
    }
    void Ok(const std::string& target, const std::string& body) {
        // Compares the serialized text, so key order, the empty msg and a null data all have to
        // match the success envelope exactly.
        EXPECT_EQ(json::serialize(Call("POST", target, body)), R"({"status":0,"msg":"","data":null})") << target;
    }

    // Reads the server's SQLite file directly rather than through the API, so the count covers
    // every stored caller record, including any that a route would not list.
    std::size_t StoredCallerTasks() {
        auto engine = db::OpenSqlite((server_->dir() / "korsrv.db").string());
        EXPECT_TRUE(engine);
        auto found = (*engine)->NewSession()->Find("broadcast", {{"type", "caller"}});
        EXPECT_TRUE(found);
        // A failed open or find has already been reported above; returning 0 lets the caller's
        // count check fail instead of dereferencing an empty result.
        return found ? found->size() : 0;
    }

    std::unique_ptr<KorserverInstance> server_;
    std::unique_ptr<HttpsClient> client_;
};

TEST_F(CallerRoutes, SimultaneousFirstRequestsGetTheSameCallerTask) {
    // A slot stays an empty string when its request does not return 200, which makes the equality
    // check below fail for that thread.
    std::vector<std::string> ids(6);
    std::vector<std::thread> consoles;
    for (std::size_t i = 0; i < ids.size(); ++i)
        consoles.emplace_back([&, i] {
            // Each thread uses its own client so the six first requests really reach the server at
            // the same time instead of queuing on one connection.
            HttpsClient own(server_->port());
            const HttpResult reply = own.Request("GET", "/api/caller/task", {{"token", KorserverInstance::kToken}});
            if (reply.status == 200) ids[i] = std::string(json::parse(reply.body).at("data").at("id").as_string());
        });
    for (auto& console : consoles) console.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    // Six identical ids could still come from one stored task with leftover duplicates, so the
    // store itself must hold exactly one caller record.
    EXPECT_EQ(StoredCallerTasks(), 1u);

    // A later request must return the task made during the race rather than create a second one;
    // the count is checked again at the end.
    const json::value task = Call("GET", "/api/caller/task").at("data");
    EXPECT_EQ(task.at("id"), ids.front().c_str());
    EXPECT_EQ(task.at("name"), "呼叫台");
    EXPECT_EQ(task.at("Type"), "caller");
    EXPECT_EQ(task.at("creator"), "admin");
    EXPECT_EQ(StoredCallerTasks(), 1u);
    // Caller tasks share the broadcast collection, yet the broadcast list route must not show
    // them.
    EXPECT_TRUE(Call("GET", "/api/broadcast/list").at("data").as_array().empty());
}

TEST_F(CallerRoutes, APlaylistDetailShowsItsMediaInOrderWithoutThoseDeletedFromTheLibrary) {
    std::string root;
    const json::value folders = Call("GET", "/api/media/dir/list").at("data");
    for (const auto& folder : folders.as_array())
        if (folder.at("pid") == "") root = std::string(folder.at("id").as_string());
    const std::string tone = EncodeTone(server_->dir() / "tone.mp3");
    // Both parts carry the same bytes under different names in a single multipart request whose
    // boundary matches the Content-Type.
    EXPECT_EQ(Call("POST", "/api/media/file/upload?id=" + root,
                   MultipartBody("cb", {{"a.mp3", tone}, {"b.mp3", tone}}), "multipart/form-data; boundary=cb")
                  .at("status"),
              0);
    // Maps each uploaded name to the id the server gave it, so the playlist can refer to both
    // files.
    std::map<std::string, std::string> media;
    const json::value files = Call("GET", "/api/media/list?id=" + root).at("data");
    for (const auto& file : files.as_array())
        media[std::string(file.at("name").as_string())] = std::string(file.at("id").as_string());

    // The playlist lists a.mp3 twice (a, b, a) so the detail shows whether duplicates and order
    // are kept.
    Ok("/api/caller/playlist/new", R"({"name":"drill","medias":[")" + media["a.mp3"] + R"(",")" + media["b.mp3"] +
                                       R"(",")" + media["a.mp3"] + R"("]})");
    const json::value lists = Call("GET", "/api/caller/playlist/list").at("data");
    ASSERT_EQ(lists.as_array().size(), 1u);
    const std::string list(lists.at(0).at("id").as_string());
    EXPECT_EQ(lists.at(0).at("user"), "admin");

    // Deleting b from the library leaves the playlist's stored ids unchanged; only the detail view
    // drops it.
    Ok("/api/media/delete", R"({"id":[")" + media["b.mp3"] + R"("]})");
    std::vector<std::string> names;
    const json::value detail = Call("GET", "/api/caller/playlist/detail?id=" + list).at("data");
    for (const auto& file : detail.as_array()) names.push_back(std::string(file.at("name").as_string()));
    // Of a, b, a only b is gone, so the detail keeps both a entries in their original order.
    EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "a.mp3"}));

    // An update replaces both the name and the whole media list, here with a single entry.
    Ok("/api/caller/playlist/update", R"({"id":")" + list + R"(","name":"fire drill","medias":[")" + media["a.mp3"] + R"("]})");
    EXPECT_EQ(Call("GET", "/api/caller/playlist/list").at("data").at(0).at("name"), "fire drill");
    EXPECT_EQ(Call("GET", "/api/caller/playlist/detail?id=" + list).at("data").as_array().size(), 1u);
    // Delete takes an array of ids, even for a single playlist.
    Ok("/api/caller/playlist/delete", R"({"id":[")" + list + R"("]})");
    EXPECT_TRUE(Call("GET", "/api/caller/playlist/list").at("data").as_array().empty());
}

}  // namespace
}  // namespace kor::test
