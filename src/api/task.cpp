#include "api/task.h"

#include "api/schedule.h"
#include "db/store.h"
#include "model/model.h"

namespace kor::api {

Result<model::Task> GetBroadcastById(const ObjectId& id) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(model::kBroadcastCollection, {{"_id", {{"$oid", id.Hex()}}}});
    if (!found) return Error{found.error()};
    auto task = model::FromDocument<model::Task>(*found);
    if (!task) return Error{task.error()};
    if (task->Playlist) task->Playlist = GetScheduledTaskList(*task->Playlist, model::MediaRoot());
    return task;
}

}  // namespace kor::api
