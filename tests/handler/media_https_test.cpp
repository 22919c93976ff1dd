// The media library over HTTPS against the korserver binary (acting as the
// administrator, as the API token does), with ffprobe on files made here.
#include "db/store.h"
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/media_files.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kor::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The refusal message shared by every upload whose name or content is not accepted as mp3.
constexpr const char* kOnlyMp3 = "媒体文件只支持mp3文件";
// A well-formed 24-digit hex id that names no record, used wherever a valid but unknown id is
// needed.
constexpr const char* kUnknownId = "0123456789abcdef01234567";

class MediaRoutes : public testing::Test {
protected:
    // The audio files are encoded once for the whole suite and held in heap objects, because each
    // test starts a new server but can reuse the same bytes.
    static void SetUpTestSuite() {
        files_ = new TempDir();
        // The tone has a track tag of 3/12 plus a title and an artist, so the upload test can see
        // which tags are read.
        tone_ = new std::string(EncodeTone(*files_ / "tone.mp3", {"-b:a", "64k", "-metadata", "track=3/12", "-metadata",
                                                                  "title=Bell", "-metadata", "artist=Office"}));
        // The stereo file differs in channel count, sample rate and a plain numeric track, so
        // probe results can be told apart from the tone's.
        stereo_ = new std::string(EncodeTone(*files_ / "stereo.mp3", {"-ac", "2", "-ar", "48000", "-metadata", "track=7"}));
        // This file holds WAV data under a .mp3 name, so only the content check can refuse it.
        wav_ = new std::string(EncodeTone(*files_ / "wav.mp3", {"-f", "wav"}));
    }
    // Freed in reverse order of creation; the directory holding the encoded files goes last.
    static void TearDownTestSuite() {
        delete wav_;
        delete stereo_;
        delete tone_;
        delete files_;
    }

    // Every test gets a fresh server, so root_ is looked up again each time as the folder with an
    // empty pid.
    void SetUp() override {
        server_ = std::make_unique<KorserverInstance>();
        ASSERT_TRUE(server_->WaitUntilServing());
        client_ = std::make_unique<HttpsClient>(server_->port());
        for (const auto& folder : Folders())
            if (folder.at("pid") == "") root_ = std::string(folder.at("id").as_string());
        ASSERT_FALSE(root_.empty()) << "the administrator's folder";
    }

    // Unlike the caller tests, this neither requires 200 nor assumes JSON: an unparsable body
    // comes back as a JSON string, so plain-text refusals can still be compared.
    std::pair<int, json::value> Call(const std::string& method, const std::string& target, const std::string& body = "",
                                     std::string contentType = "application/json") {
        auto reply = client_->Request(method, target, {{"token", KorserverInstance::kToken}, {"Content-Type", contentType}},
                                      body);
        boost::system::error_code ec;
        json::value parsed = json::parse(reply.body, ec);
        return {reply.status, ec ? json::value(reply.body) : parsed};
    }

    // Returns the whole result with headers and raw bytes, because downloads are checked by their
    // headers and file content rather than as JSON.
    HttpResult Raw(const std::string& target) {
        return client_->Request("GET", target, {{"token", KorserverInstance::kToken}});
    }

    // The query carries the target folder as ?id=; the boundary in the Content-Type must match the
    // one MultipartBody writes.
    std::pair<int, json::value> Upload(const std::string& query, const std::vector<FormFile>& files) {
        return Call("POST", "/api/media/file/upload" + query, MultipartBody("b0und", files),
                    "multipart/form-data; boundary=b0und");
    }

    void Ok(const std::pair<int, json::value>& reply) {
        EXPECT_EQ(reply.first, 200) << json::serialize(reply.second);
        EXPECT_EQ(json::serialize(reply.second), R"({"status":0,"msg":"","data":null})");
    }
    // A refusal must carry the expected HTTP status, reply status 1 and the exact msg text.
    void Refused(const std::pair<int, json::value>& reply, int http, const std::string& msg) {
        EXPECT_EQ(reply.first, http) << json::serialize(reply.second);
        EXPECT_EQ(reply.second.at("status"), 1);
        EXPECT_EQ(reply.second.at("msg"), msg.c_str());
    }

    json::array Files(const std::string& folder) {
        auto [http, reply] = Call("GET", "/api/media/list?id=" + folder);
        EXPECT_EQ(http, 200);
        return reply.at("data").as_array();
    }
    json::array Folders() { return Call("GET", "/api/media/dir/list").second.at("data").as_array(); }

    // The create reply carries no id, so the new folder is found again by name and parent; with
    // duplicate names under one parent the first listed one is returned.
    std::string NewFolder(const std::string& pid, const std::string& name) {
        Ok(Call("POST", "/api/media/dir/new", json::serialize(json::object{{"pid", pid}, {"name", name}})));
        for (const auto& folder : Folders())
            if (folder.at("name") == name.c_str() && folder.at("pid") == pid.c_str())
                return std::string(folder.at("id").as_string());
        ADD_FAILURE() << "folder " << name << " not listed";
        return "";
    }

    // Returns the first media with that name, or an empty id along with a recorded failure.
    std::string IdOf(const json::array& list, const std::string& name) {
        for (const auto& media : list)
            if (media.at("name") == name.c_str()) return std::string(media.at("id").as_string());
        ADD_FAILURE() << name << " not listed";
        return "";
    }

    // The files in the media folder, by name.
    std::vector<std::string> OnDisk() {
        std::vector<std::string> names;
        // Sorted so the list can be compared with the sorted record urls regardless of directory
        // order.
        for (const auto& entry : fs::directory_iterator(server_->dir() / "media"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The stored documents of the media collection, read from the server's store.
    std::vector<db::Document> Stored(const db::Document& filter) {
        // Opens the server's database file directly, so records that the list route hides, such as
        // url and owner, can be checked.
        auto engine = db::OpenSqlite((server_->dir() / "korsrv.db").string());
        EXPECT_TRUE(engine);
        auto found = (*engine)->NewSession()->Find("media", filter);
        EXPECT_TRUE(found);
        return found ? *found : std::vector<db::Document>{};
    }

    // Every file on disk has a record, and every audio record its file.
    void ExpectDiskMatchesRecords() {
        std::vector<std::string> urls;
        // Each audio record's url is its file name in the media folder; equal sorted lists mean no
        // orphaned file and no record without its file.
        for (const auto& document : Stored({{"type", "audio"}})) urls.push_back(std::string(document.at("url").as_string()));
        std::sort(urls.begin(), urls.end());
        EXPECT_EQ(OnDisk(), urls);
    }

    static TempDir* files_;
    static std::string *tone_, *stereo_, *wav_;
    std::unique_ptr<KorserverInstance> server_;
    std::unique_ptr<HttpsClient> client_;
    std::string root_;
};

// Static members of the fixture are defined once here and set in SetUpTestSuite.
TempDir* MediaRoutes::files_ = nullptr;
std::string* MediaRoutes::tone_ = nullptr;
std::string* MediaRoutes::stereo_ = nullptr;
std::string* MediaRoutes::wav_ = nullptr;

TEST_F(MediaRoutes, UploadedMp3FilesAreStoredWithWhatTheProbeFound) {
    // The first name carries a relative path that climbs out of the folder; the stored name must
    // keep only tone.mp3.
    Ok(Upload("?id=" + root_, {{"../../elsewhere/tone.mp3", *tone_}, {"stereo.mp3", *stereo_}}));
    const json::array files = Files(root_);
    ASSERT_EQ(files.size(), 2u);
    // The listing order is not fixed, so the two entries are told apart by name.
    const json::object& tone = files.at(files.at(0).at("name") == "tone.mp3" ? 0 : 1).as_object();
    const json::object& stereo = files.at(files.at(0).at("name") == "tone.mp3" ? 1 : 0).as_object();
    EXPECT_EQ(tone.at("name"), "tone.mp3") << "only the last path component is kept";
    EXPECT_EQ(tone.at("type"), "audio");
    EXPECT_EQ(tone.at("pid"), root_.c_str());
    EXPECT_EQ(tone.at("size").as_int64(), static_cast<std::int64_t>(tone_->size()));
    EXPECT_EQ(tone.at("sample_rate"), 44100);
    EXPECT_EQ(tone.at("channels"), 1);
    EXPECT_NEAR(tone.at("duration").as_double(), 1.0, 0.1);
    EXPECT_GT(tone.at("bit_rate").as_double(), 50000);
    EXPECT_EQ(tone.at("title"), "Bell");
    EXPECT_EQ(tone.at("artist"), "Office");
    // The tag 3/12 does not parse as a whole number, so the track reads as 0.
    EXPECT_EQ(tone.at("track"), 0) << "3/12 is not a number";
    EXPECT_NEAR(static_cast<double>(tone.at("create_time").as_int64()), static_cast<double>(std::time(nullptr)), 10);
    // The list leaves out the on-disk name and the owner.
    EXPECT_FALSE(tone.contains("url"));
    EXPECT_FALSE(tone.contains("owner"));
    EXPECT_EQ(stereo.at("track"), 7);
    EXPECT_EQ(stereo.at("sample_rate"), 48000);
    EXPECT_EQ(stereo.at("channels"), 2);

    const auto stored = Stored({{"name", "tone.mp3"}});
    ASSERT_EQ(stored.size(), 1u);
    // A zero track is left out of the stored document, although the list still reports 0.
    EXPECT_FALSE(stored[0].contains("track")) << "a zero track is not stored";
    EXPECT_EQ(stored[0].at("owner"), "admin");
    const std::string url(stored[0].at("url").as_string());
    // The file on disk gets a 32-digit lowercase hex name rather than the uploaded one.
    EXPECT_TRUE(std::regex_match(url, std::regex("[0-9a-f]{32}"))) << url;
    EXPECT_EQ(ReadWholeFile(server_->dir() / "media" / url), *tone_);
    ExpectDiskMatchesRecords();

    const HttpResult download = Raw("/api/media/file/download?id=" + std::string(tone.at("id").as_string()));
    EXPECT_EQ(download.status, 200);
    // The download names the file after its stored name and serves it as audio/mpeg.
    EXPECT_EQ(download.headers.at("content-disposition"), "attachment; filename=tone.mp3");
    EXPECT_EQ(download.headers.at("content-type"), "audio/mpeg");
    EXPECT_TRUE(download.body == *tone_);
}

TEST_F(MediaRoutes, RefusedUploadsLeaveNoFileWithoutItsRecord) {
    struct Case {
        const char* name;
        std::string query;
        std::vector<FormFile> files;
        int http;
        std::string msg;
        // Audio records added by this case alone; the loop adds these up to track the running
        // total.
        std::size_t stored;  // audio records after the request
    };
    // Cases run in order on one server, so the totals carry over; the last case stores its first
    // file before refusing the second.
    const Case cases[] = {
        {"no folder", "", {{"tone.mp3", *tone_}}, 400, "未指定上传路径", 0},
        {"empty folder id", "?id=", {{"tone.mp3", *tone_}}, 400, "未指定上传路径", 0},
        {"short folder id", "?id=0123", {{"tone.mp3", *tone_}}, 400, "目录id无效", 0},
        {"unknown folder", std::string("?id=") + kUnknownId, {{"tone.mp3", *tone_}}, 400, "目录不存在或已删除", 0},
        {"upper-case ending", "?id=" + root_, {{"song.MP3", *tone_}}, 400, kOnlyMp3, 0},
        {"WAV named .mp3", "?id=" + root_, {{"x.mp3", *wav_}}, 400, kOnlyMp3, 0},
        {"not audio", "?id=" + root_, {{"x.mp3", "hello"}}, 500, "exit status 1", 0},
        {"no part named file", "?id=" + root_, {{"tone.mp3", *tone_, "other"}}, 200, "", 0},
        {"second is not .mp3", "?id=" + root_, {{"first.mp3", *tone_}, {"notes.txt", "text"}}, 400, kOnlyMp3, 1},
    };
    // Running count of audio records stored by earlier cases.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Upload(c.query, c.files);
        if (c.http == 200)
            Ok(reply);
        else
            Refused(reply, c.http, c.msg);
        EXPECT_EQ(Stored({{"type", "audio"}}).size(), before + c.stored);
        before += c.stored;
        // After every case, including the partly refused one, each file on disk must still have
        // its record.
        ExpectDiskMatchesRecords();
    }
    // The only file kept from the table is the first part of the last case.
    EXPECT_EQ(Files(root_).at(0).at("name"), "first.mp3");

    // A JSON body is refused before any file handling because the request is not multipart.
    auto notForm = Call("POST", "/api/media/file/upload?id=" + root_, "{}");
    Refused(notForm, 400, "request Content-Type isn't multipart/form-data");
    HttpsClient again(server_->port());
    // The multipart body stops before its closing boundary, and the server must answer 400 naming
    // that rather than keep a partial file.
    const HttpResult cut = again.Request("POST", "/api/media/file/upload?id=" + root_,
                                         {{"token", KorserverInstance::kToken},
                                          {"Content-Type", "multipart/form-data; boundary=q"}},
                                         "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.mp3\"\r\n\r\nno end");
    EXPECT_EQ(cut.status, 400);
    EXPECT_NE(cut.body.find("closing boundary"), std::string::npos) << cut.body;
    ExpectDiskMatchesRecords();
}

TEST_F(MediaRoutes, FoldersAreMadeOnlyInsideExistingFolders) {
    const std::string music = NewFolder(root_, "music");
    Ok(Upload("?id=" + root_, {{"tone.mp3", *tone_}}));
    const std::string file = IdOf(Files(root_), "tone.mp3");
    struct Case {
        const char* name;
        std::string body;
        int http;
        std::string msg;
    };
    // Each case must be refused with its status; an empty msg skips the message check in the loop
    // below.
    const Case cases[] = {
        {"no parent", R"({"name":"top"})", 403, "不允许创建用户级目录"},
        {"short parent", R"({"name":"x","pid":"0123"})", 400, "pid无效"},
        {"unknown parent", std::string(R"({"name":"x","pid":")") + kUnknownId + "\"}", 400, "父目录不存在"},
        {"a file as parent", R"({"name":"x","pid":")" + file + "\"}", 400, "父目录不存在"},
        {"a parent that is not text", R"({"name":"x","pid":5})", 400, ""},
        {"empty body", "", 400, "EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = Call("POST", "/api/media/dir/new", c.body);
        EXPECT_EQ(reply.first, c.http);
        if (!c.msg.empty()) {
            EXPECT_EQ(reply.second.at("msg"), c.msg.c_str());
        }
    }
    // Keys in any letter case; names need not be unique.
    Ok(Call("POST", "/api/media/dir/new", R"({"PID":")" + music + R"(","Name":"twice"})"));
    Ok(Call("POST", "/api/media/dir/new", R"({"pid":")" + music + R"(","name":"twice"})"));
    std::size_t twice = 0;
    for (const auto& folder : Folders())
        if (folder.at("name") == "twice") {
            ++twice;
            EXPECT_EQ(folder.at("pid"), music.c_str());
            EXPECT_EQ(folder.at("type"), "folder");
        }
    EXPECT_EQ(twice, 2u);
    // Root and music, plus the two twice folders; none of the refused cases made a folder.
    EXPECT_EQ(Folders().size(), 4u) << "root, music and the two made here";
}

TEST_F(MediaRoutes, RenamingKeepsTheFileAndItsDownloadUsesTheNewName) {
    Ok(Upload("?id=" + root_, {{"tone.mp3", *tone_}}));
    const std::string id = IdOf(Files(root_), "tone.mp3");
    const auto disk = OnDisk();
    // The new name contains CR and LF, which would split a header if copied into it as is.
    Ok(Call("POST", "/api/media/update", R"({"id":")" + id + R"(","name":"bell\r\nX-Injected: 1.mp3"})"));
    // The stored name keeps the CR and LF unchanged.
    EXPECT_EQ(Files(root_).at(0).at("name"), "bell\r\nX-Injected: 1.mp3");
    // A rename touches only the record; the file on disk keeps its name.
    EXPECT_EQ(OnDisk(), disk);
    const HttpResult download = Raw("/api/media/file/download?id=" + id);
    EXPECT_EQ(download.status, 200);
    // In the download header CR and LF each become a space, so bell\r\nX-Injected turns into bell
    // followed by two spaces, and no extra header appears.
    EXPECT_EQ(download.headers.at("content-disposition"), "attachment; filename=bell  X-Injected: 1.mp3");
    EXPECT_EQ(download.headers.count("x-injected"), 0u);
    EXPECT_TRUE(download.body == *tone_);

    // The root folder cannot be renamed.
    Refused(Call("POST", "/api/media/update", R"({"id":")" + root_ + R"(","name":"mine"})"), 400, "不能修改用户级目录名称");
    Refused(Call("POST", "/api/media/update", std::string(R"({"id":")") + kUnknownId + R"(","name":"x"})"), 400,
            "媒体文件不存在");
    auto shortId = Call("POST", "/api/media/update", R"({"id":"0123","name":"x"})");
    EXPECT_EQ(shortId.first, 400);
    auto wrongType = Call("POST", "/api/media/update", R"({"id":")" + id + R"(","name":["x"]})");
    EXPECT_EQ(wrongType.first, 400);
    Refused(Call("POST", "/api/media/update", ""), 400, "EOF");
    // An empty name is accepted and stored.
    Ok(Call("POST", "/api/media/update", R"({"id":")" + id + R"(","name":""})"));
    EXPECT_EQ(Files(root_).at(0).at("name"), "");
}

// Download refusals carry only an HTTP status with an empty body, never a JSON envelope.
TEST_F(MediaRoutes, DownloadRefusalsAreBareStatuses) {
    Ok(Upload("?id=" + root_, {{"tone.mp3", *tone_}}));
    const std::string id = IdOf(Files(root_), "tone.mp3");
    const std::string folder = NewFolder(root_, "sub");
    struct Case {
        const char* name;
        std::string query;
        int http;
    };
    const Case cases[] = {
        {"a folder", "?id=" + folder, 404},
        {"no id", "", 400},
        {"short id", "?id=abc", 400},
        {"unknown id", std::string("?id=") + kUnknownId, 404},
    };
    for (const auto& c : cases) {
        const HttpResult reply = Raw("/api/media/file/download" + c.query);
        EXPECT_EQ(reply.status, c.http) << c.name;
        EXPECT_EQ(reply.body, "") << c.name;
    }
    // Removing the files behind the API's back leaves the record in place.
    for (const auto& file : OnDisk()) fs::remove(server_->dir() / "media" / file);
    // The download then answers 404 while the listing still shows the file.
    EXPECT_EQ(Raw("/api/media/file/download?id=" + id).status, 404) << "the record stays, its file is gone";
    EXPECT_EQ(Files(root_).size(), 1u);
}

TEST_F(MediaRoutes, MovesNeverPutAFolderBelowItself) {
    const std::string a = NewFolder(root_, "A");
    const std::string b = NewFolder(a, "B");
    Ok(Upload("?id=" + b, {{"tone.mp3", *tone_}}));
    const std::string file = IdOf(Files(b), "tone.mp3");

    // Moving A into its own child B is refused, as is moving A into itself.
    Refused(Call("POST", "/api/media/move", R"({"pid":")" + b + R"(","id":[")" + a + R"("]})"), 400, "无法移动目标文件夹");
    Refused(Call("POST", "/api/media/move", R"({"pid":")" + a + R"(","id":[")" + a + R"("]})"), 400, "无法移动目标文件夹");
    // The target must be an existing folder; an unknown id and a file id get the same message.
    Refused(Call("POST", "/api/media/move", std::string(R"({"pid":")") + kUnknownId + R"(","id":[")" + file + R"("]})"),
            400, "目标文件夹不存在或已删除");
    Refused(Call("POST", "/api/media/move", R"({"pid":")" + file + R"(","id":[")" + a + R"("]})"), 400,
            "目标文件夹不存在或已删除");
    // An id field that is not an array is refused with 400.
    EXPECT_EQ(Call("POST", "/api/media/move", R"({"pid":")" + root_ + R"(","id":"x"})").first, 400);

    // One id that is not hex makes the whole move fail with 400.
    EXPECT_EQ(Call("POST", "/api/media/move", R"({"pid":")" + root_ + R"(","id":[")" + b + R"(","unknown"]})").first, 400);

    // A well-formed but unknown id is skipped, and B is still moved.
    Ok(Call("POST", "/api/media/move", R"({"pid":")" + root_ + R"(","id":[")" + b + R"(",")" + kUnknownId + R"("]})"));
    for (const auto& folder : Folders())
        if (folder.at("id") == b.c_str()) {
            EXPECT_EQ(folder.at("pid"), root_.c_str());
        }
    // B keeps its contents when it moves, so the file is still listed under B.
    EXPECT_EQ(Files(b).size(), 1u) << "the file moved with its folder";
    Ok(Call("POST", "/api/media/move", R"({"pid":")" + a + R"(","id":[")" + file + R"("]})"));
    EXPECT_EQ(Files(a).size(), 1u);
    EXPECT_TRUE(Files(b).empty());
}

TEST_F(MediaRoutes, DeletingAFolderRemovesEverythingBelowItButNeverAUserFolder) {
    const std::string a = NewFolder(root_, "A");
    const std::string b = NewFolder(a, "B");
    Ok(Upload("?id=" + a, {{"one.mp3", *tone_}}));
    Ok(Upload("?id=" + b, {{"two.mp3", *tone_}, {"three.mp3", *stereo_}}));
    Ok(Upload("?id=" + root_, {{"kept.mp3", *tone_}}));
    // Three files below A (one in A, two in B) and one in the root, each with its own file on
    // disk.
    ASSERT_EQ(OnDisk().size(), 4u);

    // A request that includes a root folder is refused as a whole, so A is not deleted either.
    Refused(Call("POST", "/api/media/delete", R"({"id":[")" + a + R"(",")" + root_ + R"("]})"), 400, "不能删除用户级目录");
    EXPECT_EQ(OnDisk().size(), 4u) << "nothing changed";
    // Root, A and B are still there.
    EXPECT_EQ(Folders().size(), 3u);
    Refused(Call("POST", "/api/media/delete", ""), 400, "EOF");
    EXPECT_EQ(Call("POST", "/api/media/delete", R"({"id":["0123"]})").first, 400);

    // Deleting A removes B and all three files below them, skips the unknown id, and leaves
    // kept.mp3 in the root.
    Ok(Call("POST", "/api/media/delete", R"({"id":[")" + a + R"(",")" + kUnknownId + R"("]})"));
    EXPECT_EQ(Folders().size(), 1u);
    EXPECT_EQ(Stored({{"type", "audio"}}).size(), 1u);
    EXPECT_EQ(OnDisk().size(), 1u);
    ExpectDiskMatchesRecords();
}

TEST_F(MediaRoutes, ConcurrentDeletesOfOneFolderLeaveNeitherFilesNorRecords) {
    const std::string a = NewFolder(root_, "A");
    std::vector<FormFile> files;
    // Six files in one folder give the concurrent deletes more records and files to overlap on.
    for (int i = 0; i < 6; ++i) files.push_back({"f" + std::to_string(i) + ".mp3", *tone_});
    Ok(Upload("?id=" + a, files));
    ASSERT_EQ(OnDisk().size(), 6u);
    std::vector<std::thread> deleters;
    std::vector<int> statuses(4);
    // Four clients delete the same folder at once, sending no Content-Type header; every one must
    // get 200.
    for (int i = 0; i < 4; ++i)
        deleters.emplace_back([&, i] {
            HttpsClient own(server_->port());
            statuses[i] = own.Request("POST", "/api/media/delete", {{"token", KorserverInstance::kToken}},
                                      R"({"id":[")" + a + R"("]})")
                              .status;
        });
    for (auto& deleter : deleters) deleter.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200}));
    EXPECT_TRUE(OnDisk().empty());
    // Neither a file nor a record may be left under A, whichever request removed them.
    EXPECT_TRUE(Stored({{"pid", a}}).empty());
    EXPECT_EQ(Folders().size(), 1u);
}

TEST_F(MediaRoutes, AMissingMediaFolderIsMadeByTheFirstUpload) {
    // Removing the media folder before the first upload checks that the upload recreates it.
    fs::remove_all(server_->dir() / "media");
    Ok(Upload("?id=" + root_, {{"tone.mp3", *tone_}}));
    EXPECT_EQ(OnDisk().size(), 1u);
    ExpectDiskMatchesRecords();
}

}  // namespace
}  // namespace kor::test
