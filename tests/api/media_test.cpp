// The media library's data access and the probe, against a SQLite store and
// the real ffprobe on files made here.
#include "api/media.h"
#include "api/media_probe.h"
#include "db/store.h"
#include "model/model.h"
#include "support/media_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

namespace kor::api {
namespace {

// Shares one SQLite store across the suite. Records persist from test to test, so each test builds
// its own records under fresh ids and checks only those.
class MediaLibrary : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Static so that the directory, and the database file in it, outlive SetUpTestSuite.
        static test::TempDir dir;
        dir_ = &dir;
        db::Initialize({.engine = "sqlite", .file = (dir / "korsrv.db").string()});
        ASSERT_TRUE(db::GetSession());
    }

    static model::Media Add(model::Media media) {
        // A fresh ObjectId per record keeps tests from colliding in the shared store.
        media.Id = ObjectId::New();
        EXPECT_TRUE(model::CreateMedia(media));
        return media;
    }

    static std::vector<std::string> Names(const std::vector<model::Media>& list) {
        std::vector<std::string> names;
        for (const auto& media : list) names.push_back(media.Name);
        return names;
    }

    static test::TempDir* dir_;
};

test::TempDir* MediaLibrary::dir_ = nullptr;

TEST_F(MediaLibrary, TheWalkIsBreadthFirstAndKeepsWhatIsGivenTwice) {
    const auto top = Add({.Name = "top", .Type = "folder", .Owner = "admin"});
    const auto a = Add({.Pid = top.Id.Hex(), .Name = "a", .Type = "audio", .Owner = "admin"});
    const auto inner = Add({.Pid = top.Id.Hex(), .Name = "inner", .Type = "folder", .Owner = "admin"});
    Add({.Pid = inner.Id.Hex(), .Name = "b", .Type = "audio", .Owner = "admin"});
    Add({.Pid = a.Id.Hex(), .Name = "not below a file", .Type = "audio", .Owner = "admin"});

    // The given items come first, in order, then each folder's children level by level. So a
    // appears twice, as given and as a child of top; b comes from inner; and nothing below the
    // file a is reached.
    auto walk = GetMediaRecursive({top, a});
    ASSERT_TRUE(walk) << walk.error();
    EXPECT_EQ(Names(*walk), (std::vector<std::string>{"top", "a", "a", "inner", "b"}));
    // An empty start list yields an empty result, not an error.
    auto none = GetMediaRecursive({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(MediaLibrary, AFolderListsItsFilesByTypeThenNewestFirstAndNeverItsFolders) {
    const std::string pid = ObjectId::New().Hex();
    Add({.Pid = pid, .Name = "old audio", .Type = "audio", .CreateTime = 100});
    Add({.Pid = pid, .Name = "new audio", .Type = "audio", .CreateTime = 200});
    Add({.Pid = pid, .Name = "mp3 kind", .Type = "mp3", .CreateTime = 50});
    Add({.Pid = pid, .Name = "sub", .Type = "folder"});
    Add({.Pid = ObjectId::New().Hex(), .Name = "elsewhere", .Type = "audio"});
    auto list = GetMediaList(pid);
    ASSERT_TRUE(list) << list.error();
    // Type decides first, putting the older mp3 record before both audio records; then newer comes
    // before older. The sub folder and the record under another parent are left out.
    EXPECT_EQ(Names(*list), (std::vector<std::string>{"mp3 kind", "new audio", "old audio"}));
}

TEST_F(MediaLibrary, FoldersOfOneUserOrOfEveryone) {
    Add({.Name = "t-root", .Type = "folder", .Owner = "folder-test-teacher"});
    Add({.Name = "a-root", .Type = "folder", .Owner = "admin"});
    Add({.Name = "t-file", .Type = "audio", .Owner = "folder-test-teacher"});
    auto own = GetAllMediaDirs("folder-test-teacher");
    ASSERT_TRUE(own);
    EXPECT_EQ(Names(*own), (std::vector<std::string>{"t-root"}));
    // Both an empty alias and admin list every user's folders. Other tests' folders are present
    // too, so only these two names are counted.
    for (const std::string alias : {"", "admin"}) {
        auto all = GetAllMediaDirs(alias);
        ASSERT_TRUE(all);
        const auto names = Names(*all);
        EXPECT_EQ(std::count(names.begin(), names.end(), "t-root") + std::count(names.begin(), names.end(), "a-root"), 2)
            << alias;
        for (const auto& media : *all) EXPECT_EQ(media.Type, "folder") << alias;
    }
}

TEST_F(MediaLibrary, RenameMoveAndDeleteTouchOnlyTheGivenRecords) {
    const auto target = Add({.Name = "target", .Type = "folder", .Owner = "teacher"});
    const auto folder = Add({.Pid = ObjectId::New().Hex(), .Name = "folder", .Type = "folder", .Owner = "admin"});
    const auto child = Add({.Pid = folder.Id.Hex(), .Name = "child", .Type = "audio", .Owner = "admin"});

    // An empty name is accepted and stored as given.
    EXPECT_TRUE(ModifyMediaName(child.Id, ""));
    auto renamed = model::GetMediaById(child.Id);
    ASSERT_TRUE(renamed && *renamed);
    EXPECT_EQ((*renamed)->Name, "");
    EXPECT_EQ(ModifyMediaName(ObjectId::New(), "x").error(), "not found");

    // An unknown id among the moved ones does not fail the move.
    ASSERT_TRUE(MoveMedia(target.Id, target.Owner, {folder.Id, ObjectId::New()}));
    auto moved = model::GetMediaById(folder.Id);
    // The moved folder takes the target's id as its parent and the target's owner.
    EXPECT_EQ((*moved)->Pid, target.Id.Hex());
    EXPECT_EQ((*moved)->Owner, "teacher");
    auto below = model::GetMediaById(child.Id);
    EXPECT_EQ((*below)->Pid, folder.Id.Hex()) << "what lies below a moved folder stays with it";
    EXPECT_EQ((*below)->Owner, "admin");

    auto dir = IsMediaDirExistedById(folder.Id);
    ASSERT_TRUE(dir);
    EXPECT_TRUE(*dir);
    // A record that exists but is not a folder gives false rather than an error.
    auto notDir = IsMediaDirExistedById(child.Id);
    ASSERT_TRUE(notDir);
    EXPECT_FALSE(*notDir);

    // Deleting an unknown id alongside a real one still succeeds, and only the named record goes.
    ASSERT_TRUE(DeleteMedia({child.Id, ObjectId::New()}));
    auto found = GetMediaByIds({child.Id, folder.Id});
    ASSERT_TRUE(found);
    EXPECT_EQ(Names(*found), (std::vector<std::string>{"folder"}));
}

TEST(MediaNames, UuidsAreVersionFourWithoutDashes) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = GetUuid();
        ASSERT_TRUE(uuid);
        // 32 hex digits, with the version digit 4 in the thirteenth place and one of 8, 9, a or b
        // in the seventeenth, the layout of a random UUID without dashes.
        EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << *uuid;
        seen.insert(*uuid);
    }
    // 100 calls must give 100 distinct values.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(MediaNames, OnlyPlainFileNamesLieUnderTheMediaRoot) {
    // SetMediaRoot changes process-wide state that MediaFilePath reads.
    model::SetMediaRoot("/srv/media");
    EXPECT_EQ(MediaFilePath("0123abcd").value(), "/srv/media/0123abcd");
    // Empty text, dot names and anything holding a slash get no path.
    for (const std::string url : {"", ".", "..", "../etc/passwd", "a/b", "/abs"})
        EXPECT_FALSE(MediaFilePath(url)) << url;
}

TEST(MediaProbe, ReadsTheFormatStreamsAndTagsOfARealFile) {
    test::TempDir dir;
    const auto tone = dir / "tone.mp3";
    // Encodes about a second of tone with these output options: two channels at 48000 Hz, 96
    // kbit/s, and the listed tags.
    test::EncodeTone(tone, {"-ac", "2", "-ar", "48000", "-b:a", "96k", "-metadata", "track=3/12", "-metadata",
                            "title=Bell", "-metadata", "artist=Office", "-metadata", "album=Days", "-metadata",
                            "genre=Signal"});
    auto info = ProbeMedia(tone);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->Format.FormatName, "mp3");
    EXPECT_EQ(info->Format.Tags.Track, "3/12");
    model::Media media;
    FillFromProbe(*info, media);
    // The probe reports the track text as it is, while FillFromProbe keeps only a whole number and
    // gives 0 for 3/12.
    EXPECT_EQ(media.Track, 0) << "3/12 is not a number";
    EXPECT_EQ(media.SampleRate, 48000);
    EXPECT_EQ(media.Channels, 2);
    EXPECT_NEAR(media.Duration, 1.0, 0.1);
    EXPECT_GT(media.BitRate, 50000);
    EXPECT_EQ(media.Title, "Bell");
    EXPECT_EQ(media.Artist, "Office");
    EXPECT_EQ(media.Album, "Days");
    EXPECT_EQ(media.Genre, "Signal");

    const auto wav = dir / "wav.mp3";
    // The .mp3 name does not matter, because the reported format comes from the content.
    test::EncodeTone(wav, {"-f", "wav"});
    auto wavInfo = ProbeMedia(wav);
    ASSERT_TRUE(wavInfo) << wavInfo.error();
    EXPECT_EQ(wavInfo->Format.FormatName, "wav");

    // A missing file and text that is not audio both fail with the prober's exit status.
    EXPECT_EQ(ProbeMedia(dir / "missing.mp3").error(), "exit status 1");
    EXPECT_EQ(ProbeMedia(dir.Write("text.mp3", "not audio at all")).error(), "exit status 1");
}

TEST(MediaProbe, ConvertsTextsAndTakesTheLastMp3Stream) {
    struct Case {
        const char* name;
        const char* probe;
        double bitRate, duration;
        std::int64_t track, sampleRate, channels;
    };
    // Numeric texts become numbers, while N/A, an empty string, 44.1k and 3/12 become 0, and +4
    // becomes 4. Only mp3 streams are read and the last one wins; with none, channels come out as
    // 1 and the sample rate as 0.
    const Case cases[] = {
        {"numbers", R"({"format":{"bit_rate":"128000","duration":"61.5","tags":{"track":"7"}},
                        "streams":[{"codec_name":"mp3","sample_rate":"44100","channels":2}]})",
         128000, 61.5, 7, 44100, 2},
        {"texts that are not numbers", R"({"format":{"bit_rate":"N/A","duration":"","tags":{"track":"3/12"}},
                        "streams":[{"codec_name":"mp3","sample_rate":"44.1k","channels":1}]})",
         0, 0, 0, 0, 1},
        {"no mp3 stream", R"({"format":{},"streams":[{"codec_name":"pcm_s16le","sample_rate":"8000","channels":2}]})",
         0, 0, 0, 0, 1},
        {"the last mp3 stream wins", R"({"format":{},"streams":[{"codec_name":"mp3","sample_rate":"22050","channels":1},
                        {"codec_name":"mjpeg"},{"codec_name":"mp3","sample_rate":"32000","channels":2}]})",
         0, 0, 0, 32000, 2},
        {"a signed track and no streams", R"({"format":{"tags":{"track":"+4"}}})", 0, 0, 4, 0, 1},
    };
    for (const auto& c : cases) {
        // Each probe text is parsed as ffprobe JSON output would be, so FillFromProbe runs without
        // a file.
        auto info = model::FromJsonText<model::MediaInfo>(c.probe);
        ASSERT_TRUE(info) << c.name << ": " << info.error();
        model::Media media;
        FillFromProbe(*info, media);
        EXPECT_EQ(media.BitRate, c.bitRate) << c.name;
        EXPECT_EQ(media.Duration, c.duration) << c.name;
        EXPECT_EQ(media.Track, c.track) << c.name;
        EXPECT_EQ(media.SampleRate, c.sampleRate) << c.name;
        EXPECT_EQ(media.Channels, c.channels) << c.name;
    }
}

}  // namespace
}  // namespace kor::api
