// Playlist preparation against media records in a SQLite store.
#include "api/schedule.h"
#include "db/store.h"
#include "model/model.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace kor::api {
namespace {

using model::TaskItem;
using std::chrono::seconds;
using Ns = model::Duration;

// Two media records shared by every test: sixty.mp3 lasting 60.7 s and forty.mp3 lasting 40 s,
// with Urls relative to the media prefix.
class Schedule : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static test::TempDir dir;
        db::Initialize({.engine = "sqlite", .file = (dir / "korsrv.db").string()});
        ASSERT_TRUE(db::GetSession());
        sixty_ = AddMedia("sixty.mp3", 60.7);
        forty_ = AddMedia("forty.mp3", 40);
    }

    static ObjectId AddMedia(const std::string& name, double duration) {
        model::Media media{.Name = name, .Type = "mp3", .Duration = duration, .Url = "admin/" + name, .Owner = "admin"};
        media.Id = ObjectId::New();
        EXPECT_TRUE(model::CreateMedia(media));
        return media.Id;
    }

    static TaskItem Media(const ObjectId& id, std::int64_t start = 0, std::int64_t duration = 0) {
        return {.Start = start, .Type = "media", .Id = id, .Duration = duration};
    }

    // Each prepared item as "name@start+length" in seconds, -1 for a skipped one.
    static std::vector<std::string> Plan(const std::vector<TaskItem>& prepared) {
        std::vector<std::string> out;
        for (const auto& item : prepared) {
            // to_string prints six decimals and substr keeps four characters: 60.7 s gives 60.7, 5
            // s gives 5.00 and 120 s gives "120."; a negative value marks a skipped item.
            auto secs = [](Ns d) { return d < Ns(0) ? std::string("-1") : std::to_string(d.count() / 1e9).substr(0, 4); };
            out.push_back(item.Name + "@" + secs(item.ScheTime) + "+" + secs(item.ScheDuration));
        }
        return out;
    }

    static ObjectId sixty_, forty_;
};

ObjectId Schedule::sixty_, Schedule::forty_;

TEST_F(Schedule, PlacesEachItemOnTheTaskClock) {
    // Worked cases: sixty starting at 10 is cut at forty's fixed start 30, leaving 20 s. A start
    // of 30 that falls before sixty ends at 60.7 is skipped. A set Duration of 5 replaces 60.7, so
    // the next item begins at 45. A missing record gets an error name and no length, and it does
    // not delay the next item.
    const struct {
        const char* name;
        std::vector<TaskItem> list;
        std::vector<std::string> plan;
    } cases[] = {
        {"a fixed start inside an item shortens its plan",
         {Media(sixty_, 10), Media(forty_, 30)},
         {"sixty.mp3@10.0+20.0", "forty.mp3@30.0+40.0"}},
        {"a fixed start that has passed is skipped",
         {Media(sixty_, 0), Media(forty_, 30)},
         {"sixty.mp3@0.00+60.7", "forty.mp3@-1+0.00"}},
        {"items without a start follow each other, a set Duration counts",
         {Media(forty_), Media(sixty_, 0, 5), Media(forty_)},
         {"forty.mp3@0.00+40.0", "sixty.mp3@40.0+5.00", "forty.mp3@45.0+40.0"}},
        {"control items are left out and do not move the schedule",
         {Media(forty_), TaskItem{.Type = "control"}, Media(forty_, 10)},
         {"forty.mp3@0.00+40.0", "forty.mp3@-1+0.00"}},
        {"a missing media record is named and has no file",
         {Media(ObjectId::New()), Media(forty_)},
         {"Err:无效文件@0.00+0.00", "forty.mp3@0.00+40.0"}},
        {"a caller item keeps its place",
         {TaskItem{.Start = 120, .Type = "caller"}},
         {"@120.+0.00"}},
    };
    std::vector<model::Task> tasks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = GetScheduledTaskList(c.list, "/media/");
        EXPECT_EQ(Plan(prepared), c.plan);
        // Feeding the prepared items back in yields the same plan.
        EXPECT_EQ(Plan(GetScheduledTaskList(prepared, "/media/")), c.plan) << "preparing again changes nothing";
        tasks.push_back({.Name = c.name, .Playlist = c.list});
    }
    // A task without a playlist stays without one after PrepareTaskLists.
    tasks.push_back({.Name = "no playlist"});
    PrepareTaskLists(tasks, "/media/");
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Plan(*tasks[i].Playlist), cases[i].plan) << "all tasks at once: " << cases[i].name;
    EXPECT_FALSE(tasks.back().Playlist);
}

TEST_F(Schedule, FillsTheFileAndLengthsFromTheMediaRecord) {
    // A set Duration of 90 s is used even though the file lasts only 60.7 s.
    const auto prepared = GetScheduledTaskList({Media(sixty_, 0, 90)}, "/home/korserver/media/");
    ASSERT_EQ(prepared.size(), 1u);
    // The Url is the prefix joined directly to the record's Url.
    EXPECT_EQ(prepared[0].Url, "/home/korserver/media/admin/sixty.mp3");
    // MediaDuration holds whole seconds, so 60.7 becomes 60.
    EXPECT_EQ(prepared[0].MediaDuration, 60);
    EXPECT_EQ(prepared[0].ScheDuration, Ns(seconds(90)));
    // Without a Duration, the full 60.7 s is planned to the nanosecond.
    EXPECT_EQ(GetScheduledTaskList({Media(sixty_)}, "")[0].ScheDuration, Ns(60'700'000'000));
    EXPECT_TRUE(GetScheduledTaskList({Media(ObjectId::New())}, "/m/")[0].Url.empty());
}

}  // namespace
}  // namespace kor::api
