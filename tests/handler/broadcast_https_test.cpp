// The broadcast task routes over HTTPS against the korserver binary.
#include "support/https_client.h"
#include "support/korserver_instance.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace kor::test {
namespace {

namespace json = boost::json;

// Each test starts its own korserver with the default configuration and talks to it over HTTPS.
class BroadcastRoutes : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<KorserverInstance>();
        ASSERT_TRUE(server_->WaitUntilServing());
        client_ = std::make_unique<HttpsClient>(server_->port());
    }

    // Prefixes every target with /api/broadcast/ and returns the HTTP status with the parsed body,
    // or with the raw body as a JSON string when it is not JSON.
    std::pair<int, json::value> Call(const std::string& method, const std::string& target, const std::string& body = "") {
        auto reply = client_->Request(method, "/api/broadcast/" + target, {{"token", KorserverInstance::kToken}}, body);
        boost::system::error_code ec;
        json::value parsed = json::parse(reply.body, ec);
        return {reply.status, ec ? json::value(reply.body) : parsed};
    }

    // Checks only the HTTP status and the status field, so data and msg can hold anything.
    void Ok(const std::string& target, const std::string& body) {
        auto [http, reply] = Call("POST", target, body);
        EXPECT_EQ(http, 200) << target << " " << body << " -> " << json::serialize(reply);
        EXPECT_EQ(reply.at("status"), 0) << json::serialize(reply);
    }

    json::array List(const std::string& query = "") {
        auto [http, reply] = Call("GET", "list" + query);
        EXPECT_EQ(http, 200);
        return reply.at("data").as_array();
    }

    // Searches the unfiltered list and takes the first task with the name; if none is found, the
    // failure is recorded and an empty id is returned.
    std::string IdOf(const std::string& name) {
        for (const auto& task : List())
            if (task.at("name") == name.c_str()) return std::string(task.at("id").as_string());
        ADD_FAILURE() << name << " not listed";
        return "";
    }

    std::unique_ptr<KorserverInstance> server_;
    std::unique_ptr<HttpsClient> client_;
};

TEST_F(BroadcastRoutes, ListsFilterByNameSortByTimeAndShowTheStoppedState) {
    Ok("new", R"({"name":"ABC","playsetting":{"execute_time":"09:00:00","execute_date":["loop","","","","","",""]}})");
    Ok("new", R"({"name":"xabcx","Type":"timely","playsetting":{"execute_time":"07:00:00"}})");
    Ok("new", R"({"name":"other"})");
    Ok("new", R"({"name":"abc caller","Type":"caller"})");
    Ok("new", R"({"name":"a.c"})");

    std::vector<std::string> names;
    for (const auto& task : List()) names.push_back(std::string(task.at("name").as_string()));
    // Worked order: other and a.c have no execute time and come first in the order they were
    // stored, then xabcx at 07:00 and ABC at 09:00; the caller task is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"other", "a.c", "xabcx", "ABC"})) << "by time, ties in store order";

    names.clear();
    for (const auto& task : List("?name=abc")) names.push_back(std::string(task.at("name").as_string()));
    // abc matches ABC and xabcx regardless of case, but not a.c.
    EXPECT_EQ(names, (std::vector<std::string>{"xabcx", "ABC"})) << "any letter case, never a caller task";
    // The dot matches only a.c, so it is not treated as a wildcard.
    EXPECT_EQ(List("?name=.").size(), 1u) << "the text is matched literally";

    const json::value task = List("?name=ABC").at(0);
    // A new task starts stopped with an empty name in its playstate. The creator and create_time
    // are set by the server, here admin and within 10 s of now.
    EXPECT_EQ(json::serialize(task.at("playstate")), R"({"state":"stop","name":""})");
    EXPECT_EQ(task.at("creator"), "admin");
    EXPECT_NEAR(static_cast<double>(task.at("create_time").as_int64()), static_cast<double>(std::time(nullptr)), 10);
}

// The body given to new claims creator teacher and create_time 5. After the update, both are
// replaced by the editor and the current time, and fields missing from the update body are
// cleared.
TEST_F(BroadcastRoutes, AnUpdateReplacesTheWholeTaskAndMakesTheEditorItsCreator) {
    Ok("new", R"({"name":"edit me","creator":"teacher","create_time":5,"priority":3,)"
              R"("playlist":[{"start":0,"type":"caller","id":"0123456789abcdef01234567"}]})");
    const std::string id = IdOf("edit me");
    Ok("update", R"({"id":")" + id + R"(","name":"edited"})");
    const json::value task = List("?name=edited").at(0);
    EXPECT_EQ(task.at("creator"), "admin");
    EXPECT_GT(task.at("create_time").as_int64(), 5);
    EXPECT_EQ(task.at("priority"), 0) << "absent from the body: empty";
    EXPECT_FALSE(task.as_object().contains("playlist"));

    // A well-formed but unknown id gives HTTP 500 with "not found".
    auto [http, reply] = Call("POST", "update", R"({"id":"0123456789abcdef01234567","name":"nobody"})");
    EXPECT_EQ(http, 500);
    EXPECT_EQ(reply.at("msg"), "not found");
}

TEST_F(BroadcastRoutes, StartPauseStopAndNoDeletingARunningTask) {
    // A task that waits an hour for its one item keeps running without sound.
    Ok("new", R"({"name":"waiting","playlist":[{"start":3600,"type":"caller","id":"0123456789abcdef01234567"}]})");
    Ok("new", R"({"name":"idle"})");
    const std::string waiting = IdOf("waiting"), idle = IdOf("idle");

    auto state = [&] { return std::string(List("?name=waiting").at(0).at("playstate").at("state").as_string()); };
    Ok("start", R"({"id":")" + waiting + R"("})");
    // Polls for up to 50 × 100 ms (5 s) until the task reports sleep while it waits for its item.
    for (int i = 0; i < 50 && state() != "sleep"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state(), "sleep") << "waiting for its item";
    Ok("start", R"({"id":")" + waiting + R"("})");  // already running: nothing changes
    Ok("pause", R"({"id":")" + waiting + R"("})");
    // If one id in the batch is running, the whole delete is refused with status 1 inside HTTP
    // 200, and the idle task is kept as well.
    auto [http, refused] = Call("POST", "delete", R"({"id":[")" + waiting + R"(",")" + idle + R"("]})");
    EXPECT_EQ(http, 200);
    EXPECT_EQ(json::serialize(refused), R"({"status":1,"msg":"不能删除正在执行的任务","data":null})");
    EXPECT_EQ(List().size(), 2u) << "neither was deleted";

    // A malformed id gives 400, an unknown well-formed id gives 500 "not found", and an empty id
    // gives 500 with a different message.
    auto [badHttp, bad] = Call("POST", "start", R"({"id":"xyz"})");
    EXPECT_EQ(badHttp, 400);
    auto [missingHttp, missing] = Call("POST", "start", R"({"id":"0123456789abcdef01234567"})");
    EXPECT_EQ(missingHttp, 500);
    EXPECT_EQ(missing.at("msg"), "not found");
    auto [emptyHttp, empty] = Call("POST", "start", R"({"id":""})");
    EXPECT_EQ(emptyHttp, 500);
    EXPECT_EQ(empty.at("msg"), "任务不存在");

    Ok("stop", R"({"id":")" + waiting + R"("})");
    // The delete below only works once the task has stopped, so the test waits up to 5 s for stop.
    for (int i = 0; i < 50 && state() != "stop"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Ok("delete", R"({"id":[")" + waiting + R"(",")" + idle + R"("]})");
    EXPECT_TRUE(List().empty());
}

TEST_F(BroadcastRoutes, APlaySettingUpdateKeepsTheFirstEntryOfEachTime) {
    Ok("new", R"({"name":"timed"})");
    const std::string id = IdOf("timed");
    // Two entries share 08:00:00; only the first, with loop, is kept, and the stored playsetting
    // is a single object rather than an array.
    Ok("playsetting/update",
       R"({"id":")" + id + R"(","playsetting":[{"execute_time":"08:00:00","execute_date":["loop"]},)"
                           R"({"execute_time":"08:00:00","execute_date":["insert"]}]})");
    const json::value setting = List().at(0).at("playsetting");
    EXPECT_EQ(setting.at("execute_time"), "08:00:00");
    EXPECT_EQ(setting.at("execute_date").at(0), "loop");
    // Even with an empty playsetting list, an unknown id gives 500 "not found".
    auto [http, reply] = Call("POST", "playsetting/update", R"({"id":"0123456789abcdef01234567","playsetting":[]})");
    EXPECT_EQ(http, 500);
    EXPECT_EQ(reply.at("msg"), "not found");
}

}  // namespace
}  // namespace kor::test
