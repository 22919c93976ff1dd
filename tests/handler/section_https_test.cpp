// The area tree over HTTPS against the korserver binary, with devices that
// enter the tree by reporting themselves through a real mosquitto.
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/mosquitto.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace kor::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A reply's status and body; a body that is not JSON is kept as a JSON string, so tests can still
// print and compare it.
struct Answer {
    int http = 0;
    json::value body;
};

class SectionRoutes : public testing::Test {
protected:
    // The broker starts first because the server's config needs its port. The server must be
    // serving, connected to MQTT, and subscribed to the response topic, as the broker's log shows,
    // before any test publishes a device report; a report sent earlier could be lost.
    void SetUp() override {
        broker_ = std::make_unique<Mosquitto>();
        server_ = std::make_unique<KorserverInstance>(R"("mq-port": )" + std::to_string(broker_->port()));
        ASSERT_TRUE(server_->WaitUntilServing());
        ASSERT_TRUE(server_->process().WaitForOutput("Mqtt Connectted", 20s));
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/rpc/response (QoS 0)", 10s));
        client_ = std::make_unique<HttpsClient>(server_->port());
    }

    // Each request carries the instance's token, so every call here is made with administrator
    // rights.
    Answer Post(const std::string& path, const std::string& body) {
        auto reply = client_->Request("POST", "/api/section/" + path,
                                      {{"token", KorserverInstance::kToken}, {"Content-Type", "application/json"}}, body);
        boost::system::error_code ec;
        json::value parsed = json::parse(reply.body, ec);
        return {reply.status, ec ? json::value(reply.body) : parsed};
    }

    // Succeeds, and gives the data of the envelope.
    json::value Ok(const std::string& path, const std::string& body) {
        Answer answer = Post(path, body);
        EXPECT_EQ(answer.http, 200) << path << " " << body << " -> " << json::serialize(answer.body);
        EXPECT_EQ(answer.body.at("status"), 0) << json::serialize(answer.body);
        return answer.body.as_object().contains("data") ? answer.body.at("data") : json::value();
    }

    // The whole envelope is compared as text, so the key order status, msg, data is part of the
    // check.
    void ExpectFailure(const std::string& path, const std::string& body, int http, const std::string& msg) {
        Answer answer = Post(path, body);
        EXPECT_EQ(answer.http, http) << path << " " << body;
        EXPECT_EQ(json::serialize(answer.body), json::serialize(json::value{{"status", 1}, {"msg", msg}, {"data", nullptr}}))
            << path << " " << body;
    }

    // A device reports itself, and the test waits until it hangs in the tree.
    void AddDevice(const std::string& id, const std::string& name) {
        // The report needs a devid, a name and an ipaddr that decodes; the last test shows that
        // "1.2.3" fails to decode.
        ASSERT_TRUE(broker_->Publish("korvane/device/state",
                                     R"({"DeviceID":")" + id + R"(","base":{"devid":")" + id + R"(","name":")" + name +
                                         R"(","ipaddr":"127.0.0.5"},"scenario":{}})"));
        ASSERT_TRUE(WaitForNode(id, name)) << id << " never entered the tree";
    }

    bool WaitForNode(const std::string& id, const std::string& name) {
        // Up to 100 polls, 50 ms apart: at least five seconds of sleep, plus the time of the
        // requests.
        for (int i = 0; i < 100; ++i) {
            // Searching the root by id finds the device wherever it hangs, because device/list
            // looks through the whole subtree.
            json::value devices = Ok("device/list", R"({"id":"","search":")" + id + R"("})");
            for (const auto& d : devices.as_array())
                if (d.at("id") == id.c_str() && d.at("name") == name.c_str()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // "new" returns no id, so the area is found by name and type under its parent; with two
    // siblings of the same name, the first one listed is returned.
    std::string NewArea(const std::string& pid, const std::string& name) {
        EXPECT_TRUE(Ok("new", json::serialize(json::value{{"pid", pid}, {"name", name}})).is_null());
        json::value tree = Ok("list", R"({"id":")" + pid + R"("})");
        for (const auto& child : tree.at(0).at("children").as_array())
            if (child.at("name") == name.c_str() && child.at("type") == "section")
                return std::string(child.at("id").as_string());
        ADD_FAILURE() << "area " << name << " not found under '" << pid << "'";
        return "";
    }

    // The names of the node's children in the order shown, areas marked with "/".
    std::vector<std::string> Children(const std::string& id) {
        std::vector<std::string> names;
        json::value tree = Ok("list", R"({"id":")" + id + R"("})");
        const json::value& children = tree.at(0).at("children");
        // "null" marks a node whose children are JSON null, so an empty node can be told apart
        // from one with an empty array.
        if (children.is_null()) return {"null"};
        for (const auto& child : children.as_array())
            names.push_back(std::string(child.at("name").as_string()) + (child.at("type") == "section" ? "/" : ""));
        return names;
    }

    std::unique_ptr<Mosquitto> broker_;
    std::unique_ptr<KorserverInstance> server_;
    std::unique_ptr<HttpsClient> client_;
};

TEST_F(SectionRoutes, AreaNamesAreOneToThirtyCharacters) {
    std::string thirty, thirtyOne;
    for (int i = 0; i < 30; ++i) thirty += "区";
    thirtyOne = thirty + "区";
    // Thirty copies of a three-byte UTF-8 character are accepted, so the limit counts characters,
    // not bytes; 31 are refused.
    EXPECT_FALSE(NewArea("", thirty).empty()) << "30 characters, 90 bytes";
    const std::string tooLong = "分区名应为1~30个字符";
    ExpectFailure("new", json::serialize(json::value{{"pid", ""}, {"name", thirtyOne}}), 400, tooLong);
    ExpectFailure("new", R"({"pid":"","name":""})", 400, tooLong);
    // Renaming the root, whose id is "", runs the same length check.
    ExpectFailure("update", json::serialize(json::value{{"id", ""}, {"name", thirtyOne}}), 400, tooLong);
    ExpectFailure("new", R"({"pid":"missing","name":"x"})", 500, "父分区不存在");

    // A body cut short, a pid of the wrong type and an empty body are all refused before any area
    // is looked up; the empty body's message is the decoder's own "EOF".
    Answer malformed = Post("new", R"({"pid":)");
    EXPECT_EQ(malformed.http, 400);
    EXPECT_EQ(malformed.body.at("status"), 1);
    Answer wrongType = Post("new", R"({"pid":1,"name":"x"})");
    EXPECT_EQ(wrongType.http, 400);
    EXPECT_NE(json::serialize(wrongType.body).find("pid"), std::string::npos) << json::serialize(wrongType.body);
    Answer empty = Post("new", "");
    EXPECT_EQ(json::serialize(empty.body), R"({"status":1,"msg":"EOF","data":null})");
}

TEST_F(SectionRoutes, TreesShowAreasFirstThenDevicesEachSortedByName) {
    AddDevice("dev-z", "zeta");
    AddDevice("dev-a", "Alpha");
    NewArea("", "b");
    NewArea("", "a");
    const std::string upper = NewArea("", "B");
    NewArea(upper, "inner");

    // Areas come before devices. Each group is sorted by bytes, so "B" (0x42) comes before "a"
    // (0x61), and "Alpha" before "zeta".
    EXPECT_EQ(Children(""), (std::vector<std::string>{"B/", "a/", "b/", "Alpha", "zeta"})) << "byte order: upper case first";
    EXPECT_EQ(Children(upper), (std::vector<std::string>{"inner/"}));

    json::value tree = Ok("list", R"({"id":")" + upper + R"("})");
    // A new area has null children, and the tree's keys are serialized in alphabetical order.
    EXPECT_EQ(json::serialize(tree.at(0).at("children").at(0)),
              json::serialize(json::value{{"children", nullptr},
                                          {"id", tree.at(0).at("children").at(0).at("id")},
                                          {"name", "inner"},
                                          {"pid", upper},
                                          {"type", "section"}}));
    json::value root = Ok("list", R"({"id":""})");
    // Index 3 is the first device after the three root areas.
    EXPECT_EQ(json::serialize(root.at(0).at("children").at(3)),
              R"({"id":"dev-a","name":"Alpha","pid":"","type":"device"})");

    // dir/list ignores devices: one root with id "", and only the areas below it.
    json::value dirs = Ok("dir/list", "");
    ASSERT_EQ(dirs.as_array().size(), 1u);
    EXPECT_EQ(dirs.at(0).at("id"), "");
    std::vector<std::string> names;
    for (const auto& child : dirs.at(0).at("children").as_array()) names.push_back(std::string(child.at("name").as_string()));
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));

    ExpectFailure("list", R"({"id":"nowhere"})", 500, "分区不存在");
}

TEST_F(SectionRoutes, OnlyAreasCanBeRenamed) {
    AddDevice("dev-r", "speaker");
    const std::string area = NewArea("", "old");
    Ok("update", R"({"id":")" + area + R"(","name":"new"})");
    EXPECT_EQ(Children(""), (std::vector<std::string>{"new/", "speaker"}));
    // The root, with id "", can be renamed even though it is not stored like the areas the test
    // creates.
    Ok("update", R"({"id":"","name":"campus"})");
    EXPECT_EQ(Ok("list", R"({"id":""})").at(0).at("name"), "campus");

    ExpectFailure("update", R"({"id":"dev-r","name":"x"})", 500, "只能修改分区名");
    ExpectFailure("update", R"({"id":"nowhere","name":"x"})", 500, "not found");
}

TEST_F(SectionRoutes, MovesAreAllOrNothingAndNeverIntoTheirOwnSubtree) {
    AddDevice("dev-m", "mic");
    const std::string a = NewArea("", "A");
    const std::string b = NewArea(a, "B");
    const std::string c = NewArea("", "C");

    const std::string below = "操作无效，无法将分区移动到它的子分区";
    // Moving an area under its own child or under itself is refused.
    ExpectFailure("move", R"({"id":[")" + a + R"("],"pid":")" + b + R"("})", 500, below);
    ExpectFailure("move", R"({"id":[")" + a + R"("],"pid":")" + a + R"("})", 500, below);
    // One bad id, the root, refuses the whole list, even though the device before it could be
    // moved.
    ExpectFailure("move", R"({"id":["dev-m",""],"pid":")" + c + R"("})", 500, "不能移动根分区");
    // A device is not a valid parent for a move, unlike for "new" in a later test.
    ExpectFailure("move", R"({"id":[")" + c + R"("],"pid":"dev-m"})", 500, "父分区不存在");
    ExpectFailure("move", R"({"id":[")" + c + R"("],"pid":"nowhere"})", 500, "父分区不存在");
    EXPECT_EQ(Children(""), (std::vector<std::string>{"A/", "C/", "mic"})) << "nothing was written";

    // Unknown ids in an otherwise valid list are skipped; B and the device still move.
    Ok("move", R"({"id":[")" + b + R"(","dev-m","nowhere"],"pid":")" + c + R"("})");
    EXPECT_EQ(Children(c), (std::vector<std::string>{"B/", "mic"}));
    // Once B has moved away, A's children become null rather than an empty array.
    EXPECT_EQ(Children(a), (std::vector<std::string>{"null"})) << "an area without children";
}

TEST_F(SectionRoutes, DeletingAreasMovesTheirDevicesToTheRoot) {
    AddDevice("dev-1", "one");
    AddDevice("dev-2", "two");
    const std::string a = NewArea("", "A");
    const std::string sub = NewArea(a, "sub");
    NewArea("", "keep");
    Ok("move", R"({"id":["dev-1"],"pid":")" + a + R"("})");
    Ok("move", R"({"id":["dev-2"],"pid":")" + sub + R"("})");
    EXPECT_EQ(Children(""), (std::vector<std::string>{"A/", "keep/"}));

    // Because the root is in the list, nothing is deleted; A keeps its sub area and device, as the
    // next check shows.
    ExpectFailure("delete", R"({"id":[")" + a + R"(",""]})", 500, "不能删除根分区");
    EXPECT_EQ(Children(a), (std::vector<std::string>{"sub/", "one"}));

    // Deleting a device id is answered as a success, but the device stays.
    Ok("delete", R"({"id":["dev-1"]})");
    EXPECT_EQ(Children(a), (std::vector<std::string>{"sub/", "one"})) << "a device cannot be deleted";

    // Deleting A also deletes its sub area, and devices from both levels end up at the root.
    Ok("delete", R"({"id":[")" + a + R"("]})");
    EXPECT_EQ(Children(""), (std::vector<std::string>{"keep/", "one", "two"}));
    ExpectFailure("list", R"({"id":")" + sub + R"("})", 500, "分区不存在");
}

TEST_F(SectionRoutes, DeviceListsSearchNamesAndIdsBelowANode) {
    AddDevice("hall-0001", "Speaker");
    AddDevice("gym-0002", "Gym speaker");
    AddDevice("gate-0003", "Intercom");
    const std::string area = NewArea("", "Sports");
    const std::string inner = NewArea(area, "Inner");
    Ok("move", R"({"id":["gym-0002"],"pid":")" + area + R"("})");
    Ok("move", R"({"id":["gate-0003"],"pid":")" + inner + R"("})");

    auto ids = [&](const std::string& node, const std::string& search) {
        std::vector<std::string> found;
        json::value list = Ok("device/list", json::serialize(json::value{{"id", node}, {"search", search}}));
        for (const auto& d : list.as_array()) found.push_back(std::string(d.at("id").as_string()));
        return found;
    };
    // Breadth first: hall-0001 at the root, then gym-0002 one level down, then gate-0003 two
    // levels down.
    EXPECT_EQ(ids("", ""), (std::vector<std::string>{"hall-0001", "gym-0002", "gate-0003"})) << "breadth first";
    EXPECT_EQ(ids(area, ""), (std::vector<std::string>{"gym-0002", "gate-0003"}));
    EXPECT_EQ(ids("", "0003"), (std::vector<std::string>{"gate-0003"})) << "a part of the id";
    // The search matches part of the name or the id, and is case-sensitive: "peaker" matches both
    // speakers, while "speaker" matches only "Gym speaker".
    EXPECT_EQ(ids("", "peaker"), (std::vector<std::string>{"hall-0001", "gym-0002"}));
    EXPECT_TRUE(ids("", "speaker").size() == 1) << "letter case counts";
    EXPECT_TRUE(ids("nowhere", "").empty());
    EXPECT_TRUE(ids("gym-0002", "").size() == 1) << "a device node lists itself";

    json::value one = Ok("device/list", R"({"id":")" + inner + R"(","search":""})");
    // device/list writes its keys as id, pid, name, type, unlike the alphabetical order the tree
    // uses.
    EXPECT_EQ(json::serialize(one), R"([{"id":"gate-0003","pid":")" + inner + R"(","name":"Intercom","type":"device"}])");
}

TEST_F(SectionRoutes, ADeviceThatReportsAnotherNameIsRenamedWhereItHangs) {
    AddDevice("dev-n", "before");
    const std::string area = NewArea("", "Wing");
    Ok("move", R"({"id":["dev-n"],"pid":")" + area + R"("})");
    // This second report has no scenario, and it still renames the device in place, under Wing.
    ASSERT_TRUE(broker_->Publish("korvane/device/state",
                                 R"({"DeviceID":"dev-n","base":{"devid":"dev-n","name":"after","ipaddr":"127.0.0.5"}})"));
    ASSERT_TRUE(WaitForNode("dev-n", "after"));
    EXPECT_EQ(Children(area), (std::vector<std::string>{"after"}));

    // A new area may hang under a device; no tree shows it, since devices are shown without children.
    Ok("new", R"({"pid":"dev-n","name":"hidden"})");
    EXPECT_EQ(Children(area), (std::vector<std::string>{"after"}));
}

TEST_F(SectionRoutes, AReportThatDoesNotDecodeIsLoggedAndChangesNothing) {
    AddDevice("dev-b", "fine");
    ASSERT_TRUE(broker_->Publish("korvane/device/state",
                                 R"({"DeviceID":"dev-b","base":{"devid":"dev-b","name":"bad","ipaddr":"1.2.3"}})"));
    // An ipaddr with three parts fails to decode, and the server logs it.
    EXPECT_TRUE(server_->process().WaitForOutput("Parser device failed", 10s));
    ASSERT_TRUE(broker_->Publish("korvane/device/offline", "{oops"));
    // The offline topic with text that is not JSON is matched by the log line with two trailing
    // spaces.
    EXPECT_TRUE(server_->process().WaitForOutput("Parser device failed  ", 10s));
    // Gives the server time to act on both reports before the check that the device kept its name.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(WaitForNode("dev-b", "fine"));
}

TEST(SectionWithoutDatabase, EditsAndReadsAnswerThatTheDatabaseIsUnreachable) {
    // The database engine is pointed at port 1 on the local host, so every section route fails to
    // reach it.
    KorserverInstance server(R"("db-engine": "mongodb", "db": "127.0.0.1", "db-port": 1)");
    ASSERT_TRUE(server.WaitUntilServing());
    HttpsClient client(server.port());
    const std::pair<const char*, const char*> cases[] = {
        {"new", "数据库无法连接"},      {"dir/list", "数据库无法连接"},
        {"list", "数据库无法连接"},     {"device/list", "数据库无法连接。"},
        {"delete", "数据库无法连接"},
    };
    // The first body fits "new" and "delete"; "list" and "device/list" are sent again with an
    // id-only body. "device/list" answers with a message that ends in extra punctuation.
    for (const auto& [path, msg] : cases) {
        auto reply = client.Request("POST", std::string("/api/section/") + path, {{"token", KorserverInstance::kToken}},
                                    R"({"pid":"","name":"x","id":[]})");
        if (std::string_view(path) == "list" || std::string_view(path) == "device/list")
            reply = client.Request("POST", std::string("/api/section/") + path, {{"token", KorserverInstance::kToken}},
                                   R"({"id":""})");
        EXPECT_EQ(reply.status, 500) << path;
        EXPECT_EQ(reply.body, json::serialize(json::value{{"status", 1}, {"msg", msg}, {"data", nullptr}})) << path;
    }
}

}  // namespace
}  // namespace kor::test
