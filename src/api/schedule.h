// Playlist preparation: where each item of a broadcast task's playlist sits
// on the task clock, and which file it plays.
#pragma once

#include "model/records.h"

#include <string>
#include <vector>

namespace kor::api {

inline constexpr const char* kInvalidMediaName = "Err:无效文件";

// Fills each item's name, media length, file path (under mediaRoot),
// planned start and planned length. Control items are left out; an item
// whose fixed start has already passed gets a planned start of -1 (never
// played). Preparing a prepared list gives the same list.
std::vector<model::TaskItem> GetScheduledTaskList(const std::vector<model::TaskItem>& list,
                                                  const std::string& mediaRoot);

// Prepares the playlists of all these tasks as above, reading their media
// records at once rather than one by one.
void PrepareTaskLists(std::vector<model::Task>& tasks, const std::string& mediaRoot);

}  // namespace kor::api
