/*
 * Stores and reads broadcast tasks through the model and store layers. Reading a single task also
 * prepares its playlist with the scheduler against the media root, while list reads return
 * playlists as stored. A name search escapes the given text into a case-insensitive regular
 * expression. Caller-console tasks are found by type "caller", which the list query leaves out.
 */
#include "api/task.h"

#include "api/schedule.h"
#include "db/store.h"
#include "model/model.h"

namespace kor::api {
namespace {

namespace json = boost::json;
const char* const kTasks = model::kBroadcastCollection;

// The text as a pattern that matches only itself.
std::string LiteralPattern(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        // Each regular-expression metacharacter gets a backslash, so "a.b" becomes "a\.b" and the
        // name match works as a plain substring test.
        if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

Result<model::Task> GetBroadcastById(const ObjectId& id) {
    auto task = model::FindRecord<model::Task>(kTasks, model::IdIs(id));
    if (!task) return Error{task.error()};
    // The prepared list comes with planned starts and lengths, and its control items are dropped.
    if (task->Playlist) task->Playlist = GetScheduledTaskList(*task->Playlist, model::MediaRoot());
    return task;
}

Result<std::vector<model::Task>> GetBroadcastList(const std::string& name) {
    // Type "" is included, so tasks stored with an empty type are listed alongside "timely" ones.
    db::Document filter{{"type", {{"$in", json::array{"", "timely"}}}}};
    if (!name.empty()) filter["name"] = {{"$regex", LiteralPattern(name)}, {"$options", "i"}};
    return model::FindRecords<model::Task>(kTasks, filter);
}

Result<std::vector<model::Task>> GetUserBroadcastByIds(const std::string& user, const std::vector<ObjectId>& ids) {
    db::Document filter = model::IdIn(ids);
    filter["creator"] = user;
    return model::FindRecords<model::Task>(kTasks, filter);
}

Status NewBroadcast(const model::Task& task) { return model::InsertRecord(kTasks, task); }

Result<model::Task> GetCallerTask(const std::string& user) {
    return model::FindRecord<model::Task>(kTasks, {{"creator", user}, {"type", "caller"}});
}

Status ModifyBroadcast(const model::Task& task) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto document = model::ToDocument(task);
    if (!document) return Error{document.error()};
    auto replaced = (*session)->Replace(kTasks, model::IdIs(task.Id), std::move(*document));
    // A replace that finds no task counts as success; any other error is returned as is.
    if (!replaced && replaced.error() != db::kNotFound) return replaced;
    return {};
}

Status DeleteBroadcast(const std::vector<ObjectId>& ids) { return model::RemoveRecords(kTasks, model::IdIn(ids)); }

Status UpdateBroadcastTime(const ObjectId& id, const std::vector<model::PlaySetting>& settings) {
    // Only the first setting is stored, and the others are ignored; an empty list stores a default
    // setting.
    auto stored = model::ToDocument(settings.empty() ? model::PlaySetting{} : settings.front());
    if (!stored) return Error{stored.error()};
    return model::SetFields(kTasks, model::IdIs(id), {{"playsetting", *stored}}, false);
}

}  // namespace kor::api
