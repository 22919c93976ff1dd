/*
 * Serves the console's HTTP routes for broadcast tasks, each one a function from a request to a
 * reply. Handlers read and write tasks through the api layer and ask the broadcast service which
 * tasks are running. After New, Modify and Delete, they ask the sentry for its task timetable
 * again. Editing and deleting are open to the alias admin, or to a user when the api layer finds
 * the task among that alias's own. Modify also pushes the task's new receiver list onto the bus
 * channel. Control builds the start, pause and stop routes from one template, each forwarding the
 * task id to a service member.
 */
#include "handler/broadcast.h"

#include "api/schedule.h"
#include "api/task.h"
#include "broadcast/sentry.h"
#include "broadcast/service.h"
#include "common/bus.h"
#include "common/unix_time.h"
#include "handler/reply.h"
#include "model/model.h"

#include <algorithm>
#include <set>

namespace kor::handler {
namespace {

namespace json = boost::json;
using model::F;
using websrv::Fail;
using websrv::Reply;
using websrv::Request;
using websrv::Succeed;

constexpr const char* kNoRight = "没有此操作权限";

struct IdReq {
    ObjectId Id;
};
constexpr auto FieldsOf(const IdReq*) { return std::make_tuple(F(&IdReq::Id, "id", nullptr)); }

struct PlaySettingReq {
    ObjectId Id;
    model::List<model::PlaySetting> PlaySetting;
};
constexpr auto FieldsOf(const PlaySettingReq*) {
    return std::make_tuple(F(&PlaySettingReq::Id, "id", nullptr), F(&PlaySettingReq::PlaySetting, "playsetting", nullptr));
}

// Asks the sentry for its task time schedule and discards what comes back; New, Modify and Delete
// call it only once their store write has succeeded.
void ReloadTimetable() { (void)broadcast::SentryInstance().GetTaskTimeScheduleT(); }

// Lists tasks matching the name query (empty when absent), each marked with its live play state
// and ordered by execute time.
Reply List(Request& request) {
    auto tasks = api::GetBroadcastList(request.Query("name").value_or(""));
    if (!tasks) return Fail(500, tasks.error());
    api::PrepareTaskLists(*tasks, model::MediaRoot());
    // Running tasks are keyed by the hex form of their id; a task absent from this snapshot is
    // reported as stop.
    const auto running = broadcast::BroadSrv().GetTaskState();
    for (auto& task : *tasks) {
        if (auto state = running.find(task.Id.Hex()); state != running.end())
            task.PlayState = {state->second.State, state->second.Name};
        else
            task.PlayState.State = "stop";
    }
    // stable_sort keeps the store's order among tasks with equal execute times.
    std::stable_sort(tasks->begin(), tasks->end(), [](const model::Task& a, const model::Task& b) {
        return a.PlaySetting.ExecuteTime < b.PlaySetting.ExecuteTime;
    });
    return SucceedWithList(*tasks);
}

Reply New(Request& request) {
    return WithBody<model::Task>(request, [&](model::Task task) {
        // A request without an alias may not create. The creator and creation time come from the
        // server, overriding whatever the body carried.
        if (request.Alias().empty()) return Fail(403, kNoRight);
        task.Creator = request.Alias();
        task.CreateTime = UnixSeconds();
        if (auto inserted = api::NewBroadcast(task); !inserted) return Fail(500, inserted.error());
        ReloadTimetable();
        return Succeed();
    });
}

Reply Modify(Request& request) {
    return WithBody<model::Task>(request, [&](model::Task task) {
        const std::string alias = request.Alias();
        if (alias.empty()) return Fail(403, kNoRight);
        // admin may edit any task; anyone else must get exactly one task back when asking for this
        // id among their own, or the edit is refused.
        if (alias != "admin") {
            auto own = api::GetUserBroadcastByIds(alias, {task.Id});
            if (!own) return Fail(500, own.error());
            if (own->size() != 1) return Fail(403, kNoRight);
        }
        // Only a failed lookup stops the edit here; the stored record itself is not used.
        if (auto stored = api::GetBroadcastById(task.Id); !stored) return Fail(500, stored.error());
        task.Creator = alias;  // the editor becomes the creator
        task.CreateTime = UnixSeconds();
        if (auto replaced = api::ModifyBroadcast(task); !replaced) return Fail(500, replaced.error());
        json::array receivers;
        // A task with no receiver list is announced with an empty array, so listeners always get
        // the receiver key.
        for (const auto& id : task.Receiver.value_or(std::vector<std::string>{})) receivers.emplace_back(id);
        bus::BroadcastChan().push({{"type", "broadcast/receiver/change"}, {"taskid", task.Id.Hex()}, {"receiver", receivers}});
        ReloadTimetable();
        return Succeed();
    });
}

Reply Delete(Request& request) {
    return WithBody<IdsReq>(request, [&](const IdsReq& body) {
        const std::string alias = request.Alias();
        if (alias.empty()) return Fail(403, "无此操作权权限");
        // For non-admin callers, the requested ids are replaced by those of the caller's own tasks
        // among them, so ids of other users' tasks are dropped without an error.
        std::vector<ObjectId> targets = body.Id.value_or(std::vector<ObjectId>{});
        if (alias != "admin") {
            auto own = api::GetUserBroadcastByIds(alias, targets);
            if (!own) return Fail(500, own.error());
            targets.clear();
            for (const auto& task : *own) targets.push_back(task.Id);
        }
        const auto running = broadcast::BroadSrv().GetTaskState();
        // One running task aborts the whole request before anything is deleted; the answer carries
        // status 200 with the value 1 rather than an error status.
        for (const auto& id : targets)
            if (running.contains(id.Hex())) return websrv::Respond(200, 1, "不能删除正在执行的任务");
        if (auto removed = api::DeleteBroadcast(targets); !removed) return Fail(500, removed.error());
        ReloadTimetable();
        return Succeed();
    });
}

// start, pause and stop: the service's answer is the reply.
websrv::Route Control(const char* path, Status (broadcast::BroadcastSrv::*operation)(const std::string&)) {
    // Each route captures its member pointer, so start, pause and stop share this body. An empty
    // id reaches the service as an empty string, and the service's status becomes the reply
    // through Done.
    return {"POST", std::string("/api/broadcast/") + path, [operation](Request& request) {
                return WithBody<IdReq>(request, [&](const IdReq& body) {
                    return Done((broadcast::BroadSrv().*operation)(body.Id.empty() ? "" : body.Id.Hex()));
                });
            }};
}

Reply UpdateTime(Request& request) {
    // Settings sharing an execute time are collapsed to the first one given: times 08:00, 09:00,
    // 08:00 keep only the first two settings.
    return WithBody<PlaySettingReq>(request, [](const PlaySettingReq& body) {
        std::vector<model::PlaySetting> distinct;
        std::set<std::string> times;
        for (const auto& setting : body.PlaySetting.value_or(std::vector<model::PlaySetting>{}))
            if (times.insert(setting.ExecuteTime).second) distinct.push_back(setting);
        return Done(api::UpdateBroadcastTime(body.Id, distinct));
    });
}

}  // namespace

std::vector<websrv::Route> BroadcastRoutes() {
    return {
        {"GET", "/api/broadcast/list", List},
        {"POST", "/api/broadcast/new", New},
        {"POST", "/api/broadcast/update", Modify},
        {"POST", "/api/broadcast/delete", Delete},
        Control("start", &broadcast::BroadcastSrv::Play),
        Control("pause", &broadcast::BroadcastSrv::Pause),
        Control("stop", &broadcast::BroadcastSrv::Stop),
        {"POST", "/api/broadcast/playsetting/update", UpdateTime},
    };
}

}  // namespace kor::handler
