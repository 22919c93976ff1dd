// The broadcast service: starts, pauses and stops tasks by id, and tells
// every device the one running task it should hear, the one with the
// highest priority among those that include it.
#pragma once

#include "broadcast/player.h"
#include "common/result.h"
#include "model/records.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kor::broadcast {

inline constexpr int kFirstPort = 10500;
inline constexpr int kLastPort = 10531;

// One running task as one device sees it.
struct BroadcastInfo {
    std::string TaskId;
    std::string TaskName;
    int Port = 0;
    std::uint64_t Priority = 0;
};

struct TaskStateT {
    std::string State;
    std::string Name;  // the current item's, "" when there is none
};

class BroadcastSrv {
public:
    // Starts the task, or resumes it when paused; "任务不存在" for an id that is not 24 hex digits.
    Status Play(const std::string& taskId);
    Status Pause(const std::string& taskId);
    Status Stop(const std::string& taskId);
    std::map<std::string, TaskStateT> GetTaskState();
    // The running caller task's input of live voice packets; nothing for other tasks.
    std::function<bool(std::string)> GetTaskSrcChan(const std::string& taskId);
    // The lowest free port of 10500..10531, or "任务播放数量已达上限".
    Result<int> GetBroadcastPort();

    // Drains the broadcast queue; runs for the life of the process.
    void DoMsg();

    void OnReciverChange(const std::string& taskId, const std::vector<std::string>& receivers);
    void OnDeviceStopBroadcast(const std::string& deviceId);
    void OnDeviceStartBroadcast(const std::string& deviceId, const std::string& taskId, const std::string& taskName);
    void OnDevOffline(const std::string& deviceId);

private:
    struct RunningTask {
        model::Task Task;
        std::shared_ptr<player> Player;
        std::string ItemName;
    };

    void OnState(const std::string& taskId, const std::string& state);
    void OnMedia(const std::string& taskId, const std::string& name);
    // Adds the task to the device's list in priority order; returns the device's first-priority entry.
    const BroadcastInfo& Enlist(const std::string& deviceId, const BroadcastInfo& info);
    void RemoveTaskFrom(std::vector<BroadcastInfo>& list, const std::string& taskId);
    std::shared_ptr<player> Lookup(const std::string& taskId);
    Result<int> LowestFreePort() const;  // Locker held

    std::map<std::string, RunningTask> PlayTaskInfo;
    std::map<std::string, std::vector<BroadcastInfo>> PlayInfo;
    std::mutex Locker;
};

BroadcastSrv& BroadSrv();
// Starts the event thread.
void StartBroadcastSrv();

}  // namespace kor::broadcast
