// Broadcast tasks in the "broadcast" collection.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <string>
#include <vector>

namespace kor::api {

// The task with this id, its playlist prepared; "数据库无法连接。" without a
// database, "not found" for an unknown id.
Result<model::Task> GetBroadcastById(const ObjectId& id);
// Tasks of type "" or "timely" whose name contains `name` (any letter case), in store order.
Result<std::vector<model::Task>> GetBroadcastList(const std::string& name);
// The tasks among `ids` that `user` created, in store order.
Result<std::vector<model::Task>> GetUserBroadcastByIds(const std::string& user, const std::vector<ObjectId>& ids);
Status NewBroadcast(const model::Task& task);
// The user's caller-console task (the first one, should there be several); "not found" when none.
Result<model::Task> GetCallerTask(const std::string& user);
// Replaces the stored task whole; a task that is gone counts as replaced.
Status ModifyBroadcast(const model::Task& task);
Status DeleteBroadcast(const std::vector<ObjectId>& ids);
// Stores the first setting of the list as the task's one play setting (none: an empty setting).
Status UpdateBroadcastTime(const ObjectId& id, const std::vector<model::PlaySetting>& settings);

}  // namespace kor::api
