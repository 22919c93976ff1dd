// The timetable watcher on a clock the test sets: keys per second, late
// ticks caught up, the school calendar, "loop" and "insert" slots, and the
// start reports seen by a real mosquitto.
#include "broadcast/sentry.h"
#include "db/store.h"
#include "model/codec.h"
#include "model/records.h"
#include "mqclient/mqclient.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <ctime>

namespace kor::broadcast {
namespace {

using namespace std::chrono_literals;
using TimePoint = Sentry::TimePoint;

// A local time on 14 to 20 December 2026 (the 14th is a Monday).
TimePoint Local(int day, int hour, int minute, int second, std::chrono::milliseconds extra = 0ms) {
    // mktime reads these fields as local time. tm_mon counts from zero, so 11 is the twelfth
    // month, and tm_year counts from 1900.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A value of -1 lets mktime decide whether daylight saving applies, instead of the test
    // forcing it.
    t.tm_isdst = -1;
    // `extra` adds a part of a second, so a tick can fall inside a second rather than on its
    // boundary.
    return std::chrono::system_clock::from_time_t(std::mktime(&t)) + extra;
}

// pop_for(0ms) does not wait, so this returns only the keys already queued and empties the queue.
std::vector<std::string> Drain(BoundedQueue<std::string>& queue) {
    std::vector<std::string> keys;
    while (auto key = queue.pop_for(0ms)) keys.push_back(*key);
    return keys;
}

// Fixture with a shared SQLite store, a real broker, and a mosquitto_sub process that records the
// start reports. Each test builds its own Sentry on a queue it owns.
class Timetable : public testing::Test {
protected:
    // The subscriber is started and its subscription confirmed in the broker log before anything
    // publishes, so no report is missed.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        broker_ = new test::Mosquitto();
        reports_ = new test::ChildProcess({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                           std::to_string(broker_->port()), "-t", "korvane/srv/taskinfo"});
        ASSERT_TRUE(broker_->WaitForLog("korvane/srv/taskinfo (QoS 0)", 10s));
        mqclient::MClient().Initialize();
        mqclient::MClient().SetBroker("127.0.0.1", broker_->port());
        // The broker logs the client's own subscription only after the client has connected. That
        // makes the log line proof that the client is ready.
        ASSERT_TRUE(broker_->WaitForLog("korvane/device/rpc/response (QoS 0)", 15s));
    }

    // Ends the child processes; the MQTT client's threads stay until the process ends.
    static void TearDownTestSuite() {
        // Deleting each pointer ends its child process: the subscriber first, then the broker.
        delete reports_;
        delete broker_;
    }

    // The seven entries are per weekday, index 0 for Monday, matching the "0#" keys. Each entry is
    // "loop", "insert" or empty. The task goes straight into the store as a document.
    static std::string AddTask(const std::string& name, const std::string& time, std::array<std::string, 7> dates) {
        model::Task task{.Name = name, .PlaySetting = {time, std::move(dates)}};
        task.Id = ObjectId::New();
        auto document = model::ToDocument(task);
        EXPECT_TRUE(document);
        EXPECT_TRUE((*db::GetSession())->Insert(model::kBroadcastCollection, *document));
        return task.Id.Hex();
    }

    // A watcher whose starts are recorded; `fail` makes every start fail with that text.
    struct Watcher {
        // The clock always returns a default TimePoint; the tests drive time only through explicit
        // Tick calls. The start callback records every id before it decides whether to fail.
        explicit Watcher(std::string fail = "")
            : sentry(keys, [] { return TimePoint{}; }, [this, fail](const std::string& id) -> Status {
                  started.push_back(id);
                  if (fail.empty()) return {};
                  return Error{fail};
              }) {}
        // keys and started are declared before sentry, so they are built before Sentry is given
        // keys and before the callback can write to started.
        BoundedQueue<std::string> keys{120};
        std::vector<std::string> started;
        Sentry sentry;
    };

    static test::TempDir* dir_;
    static test::Mosquitto* broker_;
    static test::ChildProcess* reports_;
};

test::TempDir* Timetable::dir_ = nullptr;
test::Mosquitto* Timetable::broker_ = nullptr;
test::ChildProcess* Timetable::reports_ = nullptr;

TEST_F(Timetable, EverySecondYieldsItsKeyOnceAndLateTicksAreCaughtUp) {
    Watcher w;
    // The first tick yields only its own second; there is nothing earlier to catch up on.
    w.sentry.Tick(Local(14, 7, 29, 58, 500ms));
    w.sentry.Tick(Local(14, 7, 29, 59, 500ms));
    w.sentry.Tick(Local(14, 7, 29, 59, 500ms));  // the same second again: nothing new
    EXPECT_EQ(Drain(w.keys), (std::vector<std::string>{"0#07:29:58", "0#07:29:59"}));
    // From 07:29:59 to 07:30:04 the five seconds in between are each produced, in order.
    w.sentry.Tick(Local(14, 7, 30, 4, 500ms));  // five seconds late
    EXPECT_EQ(Drain(w.keys),
              (std::vector<std::string>{"0#07:30:00", "0#07:30:01", "0#07:30:02", "0#07:30:03", "0#07:30:04"}));
    Watcher sunday;
    // Sunday maps to index 6.
    sunday.sentry.Tick(Local(20, 23, 0, 0));
    EXPECT_EQ(Drain(sunday.keys), std::vector<std::string>{"6#23:00:00"});
}

TEST_F(Timetable, AFullClockLosesKeys) {
    BoundedQueue<std::string> small(3);
    // A queue of capacity 3 fills long before the catch-up ends.
    Sentry sentry(small, [] { return TimePoint{}; }, [](const std::string&) { return Status{}; });
    sentry.Tick(Local(15, 9, 0, 0));
    sentry.Tick(Local(15, 9, 0, 10));
    // The two ticks produce 1 + 10 = 11 keys, but only the first three fit, so 09:00:03 to
    // 09:00:10 are lost.
    EXPECT_EQ(Drain(small), (std::vector<std::string>{"1#09:00:00", "1#09:00:01", "1#09:00:02"}));
}

TEST_F(Timetable, ACalendarDateFollowsItsMappedWeekday) {
    // Maps the Wednesday ticked below to weekday 5, so on that date its keys use Saturday's index.
    ASSERT_TRUE((*db::GetSession())->Insert(model::kCourseCollection, {{"date", "2026/12/16"}, {"week", 5}}));
    Watcher wednesday, thursday;
    // Each watcher must load the calendar from the store before its ticks take the mapping into
    // account.
    ASSERT_TRUE(wednesday.sentry.GetCourseMap());
    ASSERT_TRUE(thursday.sentry.GetCourseMap());
    wednesday.sentry.Tick(Local(16, 7, 30, 0));  // follows Saturday
    thursday.sentry.Tick(Local(17, 7, 30, 0));   // an ordinary Thursday
    EXPECT_EQ(Drain(wednesday.keys), std::vector<std::string>{"5#07:30:00"});
    EXPECT_EQ(Drain(thursday.keys), std::vector<std::string>{"3#07:30:00"});
}

TEST_F(Timetable, LoopSlotsFireEveryTimeAndInsertSlotsOnce) {
    const std::string loop = AddTask("bell", "07:30:00", {"loop", "", "", "", "", "", ""});
    // The same task has an insert slot on Wednesday (index 2) and a loop slot on Sunday (index 6).
    const std::string first = AddTask("assembly", "08:00:00", {"", "", "insert", "", "", "", "loop"});
    const std::string second = AddTask("anthem", "08:00:00", {"", "", "loop", "", "", "", ""});
    Watcher w;
    ASSERT_TRUE(w.sentry.GetTaskTimeScheduleT());
    auto table = w.sentry.Timetable();
    // Both tasks at 08:00:00 on Wednesday share one key, in the order they were read.
    ASSERT_EQ(table["2#08:00:00"].size(), 2u);
    EXPECT_EQ(table["2#08:00:00"][0].Mode, "insert");
    EXPECT_EQ(table["6#08:00:00"][0].Id, first);

    w.sentry.Fire("0#07:30:00");
    w.sentry.Fire("0#07:30:00");
    w.sentry.Fire("2#08:00:00");  // both, in read order; then the insert slot is switched off
    // The insert slot was switched off by the previous fire, so only the loop task starts again.
    w.sentry.Fire("2#08:00:00");
    w.sentry.Fire("0#07:30:01");  // nothing scheduled
    EXPECT_EQ(w.started, (std::vector<std::string>{loop, loop, first, second, second}));

    auto stored = (*db::GetSession())->FindOne(model::kBroadcastCollection, {{"_id", {{"$oid", first}}}});
    ASSERT_TRUE(stored);
    auto task = model::FromDocument<model::Task>(*stored);
    // Firing the insert slot rewrote the stored entry to "stop".
    EXPECT_EQ(task->PlaySetting.ExecuteDate[2], "stop");
    EXPECT_EQ(task->PlaySetting.ExecuteDate[6], "loop") << "only the slot that fired";
    // The Sunday loop slot stays in the in-memory timetable.
    EXPECT_EQ(w.sentry.Timetable().count("6#08:00:00"), 1u);
}

TEST_F(Timetable, EveryStartIsReportedAndAFailedInsertIsSwitchedOffAllTheSame) {
    const std::string id = AddTask("full", "10:15:00", {"", "", "", "", "insert", "", ""});
    // Every start fails with this text, which must reappear as the report's msg.
    Watcher w("任务播放数量已达上限");
    ASSERT_TRUE(w.sentry.GetTaskTimeScheduleT());
    w.sentry.Fire("4#10:15:00");
    ASSERT_TRUE(reports_->WaitForOutput(id, 10s));
    // Parses from the report object that carries this task's id, skipping any earlier output.
    boost::json::value report = boost::json::parse(reports_->Stdout().substr(reports_->Stdout().find("{\"id\":\"" + id)));
    EXPECT_EQ(report.at("status"), "fail");
    EXPECT_EQ(report.at("msg"), "任务播放数量已达上限");
    EXPECT_EQ(report.at("name"), "full");
    // The report time is in seconds since the epoch and must lie within 10 s of now.
    EXPECT_NEAR(static_cast<double>(report.at("time").as_int64()), static_cast<double>(std::time(nullptr)), 10);
    const std::string text = reports_->Stdout();
    EXPECT_LT(text.find("\"msg\""), text.find("\"name\"")) << "members in alphabetical order";
    // The insert slot is removed even though the start failed.
    EXPECT_EQ(w.sentry.Timetable().count("4#10:15:00"), 0u);
}

}  // namespace
}  // namespace kor::broadcast
