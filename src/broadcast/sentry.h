// The timetable watcher: a one-second clock turns wall time into timetable
// keys ("<day slot>#HH:MM:SS", Monday = 0), and a worker starts the tasks
// scheduled under each key and reports every start over MQTT.
#pragma once

#include "common/bounded_queue.h"
#include "common/result.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kor::broadcast {

struct TaskInfo {
    std::string Id;
    std::string Mode;  // "insert" or "loop"
    std::string Name;
};

class Sentry {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using TimeSource = std::function<TimePoint()>;
    using Starter = std::function<Status(const std::string& taskId)>;

    // `clock` carries the keys from the clock to the worker; `now` is the wall clock.
    Sentry(BoundedQueue<std::string>& clock, TimeSource now, Starter play);

    // Rebuilds the timetable from every task's time of day and day slots.
    Status GetTaskTimeScheduleT();
    // Rebuilds the calendar (date -> day slot).
    Status GetCourseMap();

    // Starts the clock thread, which calls Tick every second.
    void StartClock();
    // One step of the clock at instant t: the keys of every second since the
    // previous step, with the day slot of t, each once.
    void Tick(TimePoint t);
    // Starts the worker thread, which runs Fire for every key for ever.
    void StartWorker();
    // Starts the tasks under the key and reports each start.
    void Fire(const std::string& key);

    std::map<std::string, std::vector<TaskInfo>> Timetable();

private:
    int DaySlot(const std::tm& local);

    BoundedQueue<std::string>& clock;
    TimeSource now_;
    Starter play_;
    std::optional<TimePoint> previous_;
    std::string lastKey_;
    std::map<std::string, std::vector<TaskInfo>> scheduleTable;
    std::map<std::string, int> course;
    std::mutex locker;
};

// The key of a day slot and a time of day, "%d#HH:MM:SS".
std::string TimetableKey(int slot, const std::tm& time);

// Switches the task's "insert" slot at that time of day to "stop".
void StopTaskSchedule(const std::string& taskId, const std::string& timeOfDay, int slot);

Sentry& SentryInstance();
// Loads the calendar and the timetable (errors go to the plain log), then starts the clock and the worker.
void StartSentrySrv();

}  // namespace kor::broadcast
