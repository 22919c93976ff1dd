#include "api/task.h"

#include "api/schedule.h"
#include "db/store.h"
#include "model/model.h"

namespace kor::api {
namespace {

namespace json = boost::json;
const char* const kTasks = model::kBroadcastCollection;

json::object IdFilter(const ObjectId& id) { return {{"_id", {{"$oid", id.Hex()}}}}; }

json::array IdList(const std::vector<ObjectId>& ids) {
    json::array list;
    for (const auto& id : ids) list.push_back(json::object{{"$oid", id.Hex()}});
    return list;
}

// The text as a pattern that matches only itself.
std::string LiteralPattern(const std::string& text) {
    std::string pattern;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

}  // namespace

Result<model::Task> GetBroadcastById(const ObjectId& id) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(kTasks, IdFilter(id));
    if (!found) return Error{found.error()};
    auto task = model::FromDocument<model::Task>(*found);
    if (!task) return Error{task.error()};
    if (task->Playlist) task->Playlist = GetScheduledTaskList(*task->Playlist, model::MediaRoot());
    return task;
}

Result<std::vector<model::Task>> GetBroadcastList(const std::string& name) {
    db::Document filter{{"type", {{"$in", json::array{"", "timely"}}}}};
    if (!name.empty()) filter["name"] = {{"$regex", LiteralPattern(name)}, {"$options", "i"}};
    return model::FindRecords<model::Task>(kTasks, filter);
}

Result<std::vector<model::Task>> GetUserBroadcastByIds(const std::string& user, const std::vector<ObjectId>& ids) {
    return model::FindRecords<model::Task>(kTasks, {{"_id", {{"$in", IdList(ids)}}}, {"creator", user}});
}

Status NewBroadcast(const model::Task& task) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto document = model::ToDocument(task);
    if (!document) return Error{document.error()};
    return (*session)->Insert(kTasks, std::move(*document));
}

Status ModifyBroadcast(const model::Task& task) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto document = model::ToDocument(task);
    if (!document) return Error{document.error()};
    auto replaced = (*session)->Replace(kTasks, IdFilter(task.Id), std::move(*document));
    if (!replaced && replaced.error() != db::kNotFound) return replaced;
    return {};
}

Status DeleteBroadcast(const std::vector<ObjectId>& ids) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto removed = (*session)->Remove(kTasks, {{"_id", {{"$in", IdList(ids)}}}}, true);
    if (!removed) return Error{removed.error()};
    return {};
}

Status UpdateBroadcastTime(const ObjectId& id, const std::vector<model::PlaySetting>& settings) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto stored = model::ToDocument(settings.empty() ? model::PlaySetting{} : settings.front());
    if (!stored) return Error{stored.error()};
    auto updated = (*session)->Update(kTasks, IdFilter(id), {{"playsetting", *stored}}, false);
    if (!updated) return Error{updated.error()};
    return {};
}

}  // namespace kor::api
