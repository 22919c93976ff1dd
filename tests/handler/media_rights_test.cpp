// What each user may see and do in the media library.
#include "api/media.h"
#include "api/user.h"
#include "db/store.h"
#include "handler/media.h"
#include "handler/route_call.h"
#include "model/model.h"
#include "support/media_files.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kor::handler {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The message every refused change in the media library carries, whether the route answers 400 or
// 403.
constexpr const char* kNoRight = "无此操作权限";

// Each test builds its own temporary directory, media root and SQLite store, so no test sees
// another's records or files.
class MediaRights : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::make_unique<test::TempDir>();
        // The media root has to be set before the first CreateMedia, so that Add's files and the
        // handlers' file lookups both resolve under the temporary directory.
        fs::create_directory(*dir_ / "media");
        model::SetMediaRoot((*dir_ / "media").string());
        // The store must exist before InitUser, since InitUser writes to it.
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        ASSERT_TRUE(api::InitUser("secret"));
        // The teacher is inserted straight into the user collection, so no media folder is made
        // for it; the teacher's root is added by hand on the next lines.
        ASSERT_TRUE((*db::GetSession())->Insert(model::kUserCollection, {{"alias", "teacher"}, {"tid", 2}}));
        // After InitUser, the administrator has exactly one folder, which serves as its root; the
        // assertions below fail the test if there is none or more than one.
        auto folders = api::GetAllMediaDirs("admin");
        ASSERT_TRUE(folders);
        ASSERT_EQ(folders->size(), 1u);
        adminRoot_ = folders->front();
        // With no Pid, this folder sits at the same top level as the administrator's root, which
        // is why deleting it is refused with the user-level-folder message.
        teacherRoot_ = Add({.Name = "teacher", .Type = "folder", .Owner = "teacher"});
        adminFile_ = Add({.Pid = Hex(adminRoot_), .Name = "admin.mp3", .Type = "audio", .CreateTime = 2, .Url = "a1",
                          .Owner = "admin"});
        // Shared is the only thing that sets this file apart from admin.mp3, and it is what lets
        // the teacher list it in the administrator's folder.
        adminShared_ = Add({.Pid = Hex(adminRoot_), .Name = "shared.mp3", .Type = "audio", .CreateTime = 1,
                            .Url = "a2", .Owner = "admin", .Shared = true});
        adminSub_ = Add({.Pid = Hex(adminRoot_), .Name = "admin sub", .Type = "folder", .Owner = "admin"});
        teacherFile_ = Add({.Pid = Hex(teacherRoot_), .Name = "teacher.mp3", .Type = "audio", .Url = "t1",
                            .Owner = "teacher"});
        teacherSub_ = Add({.Pid = Hex(teacherRoot_), .Name = "teacher sub", .Type = "folder", .Owner = "teacher"});
        // Two levels below the teacher's root, so the deletion at the end of the third test shows
        // that its disk file t2 goes with its grandparent folder.
        teacherDeep_ = Add({.Pid = Hex(teacherSub_), .Name = "deep.mp3", .Type = "audio", .Url = "t2",
                            .Owner = "teacher"});
    }

    // Routes take folder and record ids as hex strings, and child records store their parent's hex
    // id as Pid.
    static std::string Hex(const model::Media& media) { return media.Id.Hex(); }

    // A record, with a file on disk when it has a url.
    model::Media Add(model::Media media) {
        // A fresh id for each record means the returned copy can be used later to address the same
        // record.
        media.Id = ObjectId::New();
        EXPECT_TRUE(model::CreateMedia(media));
        // The disk file is named after the url and holds the record's name; folders have no url,
        // so Library's file list holds only audio urls.
        if (!media.Url.empty()) dir_->Write("media/" + media.Url, media.Name);
        return media;
    }

    static std::pair<int, json::value> Call(const std::string& method, const std::string& target, const std::string& alias,
                                            const std::string& body = "", websrv::MultipartForm form = {}) {
        // The alias stands in for the one the access check would set; an empty alias leaves the
        // request with no user.
        const websrv::Reply reply = CallRoute(MediaRoutes(), method, "/api/media/" + target, alias, body, std::move(form));
        return {reply.status, ReplyJson(reply)};
    }

    // Only valid for replies whose data is an array; an error envelope has null data, and as_array
    // would throw on it.
    static std::vector<std::string> Names(const json::value& reply) {
        std::vector<std::string> names;
        for (const auto& media : reply.at("data").as_array()) names.push_back(std::string(media.at("name").as_string()));
        return names;
    }

    // Every record as "name@pid:owner", and every file on disk.
    std::pair<std::vector<std::string>, std::vector<std::string>> Library() {
        auto found = model::FindRecords<model::Media>(model::kMediaCollection, {});
        EXPECT_TRUE(found);
        std::vector<std::string> records, files;
        // Roots have an empty Pid, so the teacher's root reads "teacher@:teacher".
        for (const auto& media : *found) records.push_back(media.Name + "@" + media.Pid + ":" + media.Owner);
        for (const auto& entry : fs::directory_iterator(*dir_ / "media")) files.push_back(entry.path().filename());
        std::sort(files.begin(), files.end());
        return {records, files};
    }

    std::unique_ptr<test::TempDir> dir_;
    model::Media adminRoot_, teacherRoot_, adminFile_, adminShared_, adminSub_, teacherFile_, teacherSub_, teacherDeep_;
};

TEST_F(MediaRights, UsersSeeTheirOwnAndSharedFilesAndOnlyTheirOwnFolders) {
    // The teacher sees only the shared file in the administrator's root; admin.mp3 and the admin
    // sub folder are hidden.
    EXPECT_EQ(Names(Call("GET", "list?id=" + Hex(adminRoot_), "teacher").second), (std::vector<std::string>{"shared.mp3"}));
    EXPECT_EQ(Names(Call("GET", "list?id=" + Hex(teacherRoot_), "teacher").second),
              (std::vector<std::string>{"teacher.mp3"}))
        << "never its folders";
    EXPECT_EQ(Names(Call("GET", "list?id=" + Hex(adminRoot_), "admin").second),
              (std::vector<std::string>{"admin.mp3", "shared.mp3"}));
    EXPECT_EQ(Names(Call("GET", "list?id=" + Hex(teacherRoot_), "admin").second),
              (std::vector<std::string>{"teacher.mp3"}));
    // An alias with no user record gets an empty data array, not an error envelope; otherwise
    // Names would throw.
    EXPECT_EQ(Names(Call("GET", "list?id=" + Hex(teacherRoot_), "stranger").second), std::vector<std::string>{});
    std::string upper = Hex(adminRoot_);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(Names(Call("GET", "list?id=" + upper, "admin").second).size(), 2u) << "a folder id in either case";

    EXPECT_EQ(Names(Call("GET", "dir/list", "teacher").second), (std::vector<std::string>{"teacher", "teacher sub"}));
    // The four folders are the two roots and the two sub folders.
    EXPECT_EQ(Names(Call("GET", "dir/list", "admin").second).size(), 4u);
    // With no alias, both the file list and the folder list are refused with 401 before any id is
    // looked at.
    for (const std::string& target : {"list?id=" + Hex(adminRoot_), std::string("dir/list")}) {
        auto [http, reply] = Call("GET", target, "");
        EXPECT_EQ(http, 401) << target;
        EXPECT_EQ(json::serialize(reply), R"({"status":1,"msg":"用户未授权","data":null})") << target;
    }
}

TEST_F(MediaRights, NothingOfAnotherUserCanBeChanged) {
    const auto before = Library();
    struct Case {
        const char* name;
        std::string method, target, alias, body;
        int http;
        std::string msg;  // "-": a bare status
    };
    const std::string adminFile = Hex(adminFile_), adminSub = Hex(adminSub_), teacherSub = Hex(teacherSub_);
    // The status codes differ by route: delete and update refuse with 400, move, dir/new and
    // upload with 403, and dir/new with no user or an unknown user with 401.
    const Case cases[] = {
        {"delete another's file", "POST", "delete", "teacher", R"({"id":[")" + adminFile + "\"]}", 400, kNoRight},
        {"delete own and another's folder", "POST", "delete", "teacher",
         R"({"id":[")" + teacherSub + R"(",")" + adminSub + "\"]}", 400, kNoRight},
        {"delete a user-level folder", "POST", "delete", "teacher", R"({"id":[")" + Hex(teacherRoot_) + "\"]}", 400,
         "不能删除用户级目录"},
        {"delete with no user", "POST", "delete", "", R"({"id":[")" + teacherSub + "\"]}", 400, kNoRight},
        {"rename another's file", "POST", "update", "teacher", R"({"id":")" + adminFile + R"(","name":"x"})", 400,
         kNoRight},
        {"move own file into another's folder", "POST", "move", "teacher",
         R"({"pid":")" + adminSub + R"(","id":[")" + Hex(teacherFile_) + "\"]}", 403, kNoRight},
        {"move another's file into own folder", "POST", "move", "teacher",
         R"({"pid":")" + teacherSub + R"(","id":[")" + adminFile + "\"]}", 403, kNoRight},
        {"new folder in another's folder", "POST", "dir/new", "teacher", R"({"pid":")" + adminSub + R"(","name":"x"})",
         403, kNoRight},
        {"new folder with no user", "POST", "dir/new", "", R"({"pid":")" + teacherSub + R"(","name":"x"})", 401,
         "用户未授权"},
        {"new folder by an unknown user", "POST", "dir/new", "stranger", R"({"pid":")" + teacherSub + R"(","name":"x"})",
         401, "用户未授权"},
        {"upload into another's folder", "POST", "file/upload?id=" + adminSub, "teacher", "", 403, kNoRight},
        {"upload with no user", "POST", "file/upload?id=" + teacherSub, "", "", 403, kNoRight},
        {"download another's file", "GET", "file/download?id=" + adminFile, "teacher", "", 403, "-"},
        {"download with no user", "GET", "file/download?id=" + Hex(teacherFile_), "", "", 401, "-"},
    };
    for (const auto& c : cases) {
        auto [http, reply] = Call(c.method, c.target, c.alias, c.body);
        EXPECT_EQ(http, c.http) << c.name;
        if (c.msg == "-") {
            // A bare status has an empty body; ReplyJson turns it into the JSON string "", and the
            // reply is compared with that.
            EXPECT_EQ(reply, "") << c.name;
        } else {
            EXPECT_EQ(json::serialize(reply), R"({"status":1,"msg":")" + c.msg + R"(","data":null})") << c.name;
        }
    }
    // This also covers the mixed delete case: the teacher's own sub folder must survive, so a list
    // with one refused id deletes none of its ids.
    EXPECT_EQ(Library(), before);
}

TEST_F(MediaRights, UsersWorkInTheirOwnFoldersAndRecordsTakeTheirFoldersOwner) {
    EXPECT_EQ(Call("POST", "dir/new", "teacher", R"({"pid":")" + Hex(teacherSub_) + R"(","name":"by teacher"})").first, 200);
    // The administrator creates a folder inside the teacher's folder; the loop below checks that
    // it is owned by the teacher, not the administrator.
    EXPECT_EQ(Call("POST", "dir/new", "admin", R"({"pid":")" + Hex(teacherSub_) + R"(","name":"by admin"})").first, 200);
    // An empty alias here asks the API for folders of all owners.
    const auto folders = api::GetAllMediaDirs("");
    ASSERT_TRUE(folders);
    for (const auto& folder : *folders)
        if (folder.Name.starts_with("by ")) {
            EXPECT_EQ(folder.Owner, "teacher") << folder.Name;
        }

    test::TempDir sounds;
    websrv::MultipartForm form;
    form.parts.push_back({.name = "file", .filename = "bell.mp3", .data = test::EncodeTone(sounds / "bell.mp3")});
    // The part's size must match its data, so it is set after EncodeTone has filled the data.
    form.parts.back().size = form.parts.back().data.size();
    auto [uploaded, reply] = Call("POST", "file/upload?id=" + Hex(teacherSub_), "admin", "", std::move(form));
    EXPECT_EQ(uploaded, 200) << json::serialize(reply);
    auto listed = api::GetMediaList(Hex(teacherSub_));
    ASSERT_TRUE(listed);
    // The sub folder now holds bell.mp3 and deep.mp3, plus the two new folders; only the two files
    // are counted, so this list holds files only.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().Name, "bell.mp3");
    EXPECT_EQ(listed->front().Owner, "teacher") << "the folder's owner, whoever uploads";

    // First the teacher moves its own file into its own sub folder; then the administrator moves
    // the same file into the admin sub folder, which changes its owner.
    EXPECT_EQ(Call("POST", "move", "teacher", R"({"pid":")" + Hex(teacherSub_) + R"(","id":[")" + Hex(teacherFile_) + "\"]}").first,
              200);
    EXPECT_EQ((*model::GetMediaById(teacherFile_.Id))->Pid, Hex(teacherSub_));
    EXPECT_EQ(Call("POST", "move", "admin", R"({"pid":")" + Hex(adminSub_) + R"(","id":[")" + Hex(teacherFile_) + "\"]}").first,
              200);
    EXPECT_EQ((*model::GetMediaById(teacherFile_.Id))->Owner, "admin") << "a moved record takes its new folder's owner";

    // Deleting the sub folder removes deep.mp3 with t2, the upload and both new folders, but not
    // teacher.mp3, which now lives in the admin sub folder.
    EXPECT_EQ(Call("POST", "delete", "teacher", R"({"id":[")" + Hex(teacherSub_) + "\"]}").first, 200);
    const auto [records, files] = Library();
    EXPECT_EQ(files, (std::vector<std::string>{"a1", "a2", "t1"})) << "the deep file and the upload are gone";
    EXPECT_EQ(records.size(), 6u) << "two roots, two admin files, the admin folder and the moved file";
}

}  // namespace
}  // namespace kor::handler
