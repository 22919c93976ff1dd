// Reading broadcast tasks.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <string>

namespace kor::api {

// The task with this id, its playlist prepared; "数据库无法连接。" without a
// database, "not found" for an unknown id.
Result<model::Task> GetBroadcastById(const ObjectId& id);

}  // namespace kor::api
