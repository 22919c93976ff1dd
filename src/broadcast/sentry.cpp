/*
 * Fires scheduled broadcast tasks. The timetable maps keys of the form slot#HH:MM:SS to the tasks
 * due at that moment; the slot is the weekday counted from Monday as 0, unless the course map
 * assigns the date another slot. A clock thread turns each passing second into such a key and
 * pushes it onto a bounded queue, and a worker thread pops keys, starts every task listed under
 * the key and reports each start. A task in insert mode is then switched to stop for that slot,
 * and the table is reloaded. One mutex guards both tables.
 */
#include "broadcast/sentry.h"

#include "api/course.h"
#include "broadcast/service.h"
#include "common/bus.h"
#include "common/log.h"
#include "common/unix_time.h"
#include "db/store.h"
#include "model/codec.h"
#include "model/records.h"
#include "mqclient/mqclient.h"

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <ctime>
#include <thread>

namespace kor::broadcast {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

std::tm LocalTime(Sentry::TimePoint t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

json::object TaskFilter(const std::string& taskId) {
    auto id = ObjectId::FromHex(taskId);
    // A valid hex id is matched as an ObjectId; any other text is passed on as given.
    return {{"_id", {{"$oid", id ? id->Hex() : taskId}}}};
}

// Publishes one start report on its own thread, so that a slow broker delays no start.
void broadTaskInfo(const TaskInfo& info, const Status& started) {
    const std::int64_t now = UnixSeconds();
    const json::object report{{"id", info.Id},
                              {"msg", started ? "" : started.error()},
                              {"name", info.Name},
                              {"status", started ? "success" : "fail"},
                              {"time", now}};
    // The report is serialized before the thread starts, so the thread owns its text and needs
    // nothing from the caller.
    std::thread([text = json::serialize(report)] { mqclient::MClient().Publish(mqclient::kTopicTaskInfo, text); })
        .detach();
}

}  // namespace

std::string TimetableKey(int slot, const std::tm& time) {
    // E.g. slot 2 at 08:05:00 gives "2#08:05:00"; Fire finds a task only when its stored
    // ExecuteTime uses the same zero-padded form.
    return fmt::format("{}#{:02}:{:02}:{:02}", slot, time.tm_hour, time.tm_min, time.tm_sec);
}

Sentry::Sentry(BoundedQueue<std::string>& clock, TimeSource now, Starter play)
    : clock(clock), now_(std::move(now)), play_(std::move(play)) {}

Status Sentry::GetTaskTimeScheduleT() {
    std::lock_guard lock(locker);
    auto session = db::GetSession();
    if (!session) return Error{"数据库无法连接"};
    auto documents = (*session)->Find(model::kBroadcastCollection, {}, {.fields = {"playsetting", "name"}});
    if (!documents) return Error{documents.error()};
    std::map<std::string, std::vector<TaskInfo>> table;
    for (const auto& document : *documents) {
        auto task = model::FromDocument<model::Task>(document);
        if (!task) continue;
        const auto& setting = task->PlaySetting;
        std::tm time{};
        // Tasks whose execute time does not parse as three numbers are left out.
        if (std::sscanf(setting.ExecuteTime.c_str(), "%d:%d:%d", &time.tm_hour, &time.tm_min, &time.tm_sec) != 3)
            continue;
        // Each of the seven slots set to insert or loop lists the task under that slot and time;
        // any other mode leaves the slot out.
        for (int slot = 0; slot < 7; ++slot) {
            const std::string& mode = setting.ExecuteDate[static_cast<std::size_t>(slot)];
            if (mode == "insert" || mode == "loop")
                table[std::to_string(slot) + "#" + setting.ExecuteTime].push_back({task->Id.Hex(), mode, task->Name});
        }
    }
    // The table is replaced as a whole only after the query succeeds; on failure the previous
    // table stays.
    scheduleTable = std::move(table);
    return {};
}

Status Sentry::GetCourseMap() {
    std::lock_guard lock(locker);
    auto courses = api::GetCourseList();
    if (!courses) return Error{courses.error()};
    std::map<std::string, int> dates;
    // For a repeated date, the last course's week wins.
    for (const auto& c : *courses) dates[c.Date] = static_cast<int>(c.Week);
    course = std::move(dates);
    return {};
}

std::map<std::string, std::vector<TaskInfo>> Sentry::Timetable() {
    std::lock_guard lock(locker);
    return scheduleTable;
}

int Sentry::DaySlot(const std::tm& local) {
    const std::string date = fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    std::lock_guard lock(locker);
    if (auto mapped = course.find(date); mapped != course.end()) return mapped->second;
    // tm_wday counts from Sunday, so Sunday's 0 becomes 6 and Monday's 1 becomes 0.
    return (local.tm_wday + 6) % 7;  // Monday = 0
}

void Sentry::Tick(TimePoint t) {
    // On the first tick with no previous time, only t itself is checked.
    const TimePoint previous = previous_.value_or(t);
    const int slot = DaySlot(LocalTime(t));
    // Every second from previous through t is visited, using the slot of t; e.g. previous 10:00:00
    // and t 10:00:02 emit 10:00:01 and 10:00:02, since 10:00:00 is already lastKey_. A clock that
    // moves back gives a negative count, and nothing is emitted.
    const auto n = std::chrono::duration_cast<std::chrono::seconds>(t - previous).count();
    for (std::int64_t i = 0; i <= n; ++i) {
        const std::string key = TimetableKey(slot, LocalTime(previous + std::chrono::seconds(i)));
        // lastKey_ keeps the same second from being pushed twice across ticks.
        if (key == lastKey_) continue;
        (void)clock.try_push(key);  // a full clock loses the key
        lastKey_ = key;
    }
    previous_ = t;
}

void Sentry::StartClock() {
    previous_ = now_();
    std::thread([this] {
        // Sleeping until fixed steady-clock steps keeps ticks one second apart without drift, and
        // Tick recovers any seconds that were missed.
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            next += 1s;
            std::this_thread::sleep_until(next);
            Tick(now_());
        }
    }).detach();
}

void Sentry::StartWorker() {
    std::thread([this] {
        // Keys are handled one at a time, in queue order, including any database updates they
        // cause.
        for (;;) Fire(clock.pop());
    }).detach();
}

void Sentry::Fire(const std::string& key) {
    std::vector<TaskInfo> due;
    {
        std::lock_guard lock(locker);
        auto found = scheduleTable.find(key);
        if (found == scheduleTable.end()) return;
        // The list is copied so the lock is released before tasks start; GetTaskTimeScheduleT
        // below takes the same lock.
        due = found->second;
    }
    std::vector<std::string> inserted;
    for (const auto& info : due) {
        broadTaskInfo(info, play_(info.Id));
        // Every task gets its own report, whether or not it started.
        if (info.Mode == "insert") inserted.push_back(info.Id);
    }
    if (inserted.empty()) return;
    const auto hash = key.find('#');
    const int slot = std::stoi(key.substr(0, hash));
    // The time after the # and the slot number select which day of which setting is turned to
    // stop.
    for (const auto& id : inserted) StopTaskSchedule(id, key.substr(hash + 1), slot);
    (void)GetTaskTimeScheduleT();
}

void StopTaskSchedule(const std::string& taskId, const std::string& timeOfDay, int slot) {
    auto session = db::GetSession();
    if (!session) return;
    auto found = (*session)->FindOne(model::kBroadcastCollection, TaskFilter(taskId), {.fields = {"playsetting"}});
    if (!found) return;
    auto task = model::FromDocument<model::Task>(*found);
    // Only slots 0 to 6 index ExecuteDate.
    if (!task || slot < 0 || slot > 6) return;
    model::PlaySetting setting = task->PlaySetting;
    // The day is stopped only while the task's time still equals the key's time; otherwise the
    // setting is written back unchanged.
    if (setting.ExecuteTime == timeOfDay) setting.ExecuteDate[static_cast<std::size_t>(slot)] = "stop";
    auto stored = model::ToDocument(setting);
    if (!stored) return;
    (void)(*session)->Update(model::kBroadcastCollection, TaskFilter(taskId), {{"playsetting", *stored}}, false);
}

Sentry& SentryInstance() {
    // Created once and never destroyed, so the detached threads that use it never outlive it.
    static auto* sentry = new Sentry(bus::SentryClockChan(), [] { return std::chrono::system_clock::now(); },
                                     [](const std::string& id) { return BroadSrv().Play(id); });
    return *sentry;
}

void StartSentrySrv() {
    Sentry& sentry = SentryInstance();
    // Load failures are only logged; the clock and worker start anyway, and a table that failed to
    // load fires nothing.
    if (auto loaded = sentry.GetCourseMap(); !loaded) log::Plain(loaded.error());
    if (auto loaded = sentry.GetTaskTimeScheduleT(); !loaded) log::Plain(loaded.error());
    sentry.StartClock();
    sentry.StartWorker();
}

}  // namespace kor::broadcast
