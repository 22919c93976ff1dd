/*
 * Serves the area tree and its devices. Creating, renaming, deleting and moving areas go through
 * AdminRoute, which refuses every alias but admin before the body is decoded. Names must be 1 to
 * 30 characters, counted as UTF-8 code points. The tree and device lists are open to other users
 * but filtered to the devices tied to them, while admin gets an unset filter. The directory tree
 * route has no alias check at all.
 */
#include "handler/section.h"

#include "api/section.h"
#include "api/user.h"
#include "db/store.h"
#include "handler/reply.h"

#include <boost/json/array.hpp>

namespace kor::handler {
namespace {

namespace json = boost::json;
using model::F;
using websrv::Fail;
using websrv::Reply;
using websrv::Request;
using websrv::Succeed;

// Ids and parent ids arrive as plain strings and are passed to the api layer unparsed.
struct NewReq {
    std::string Pid;
    std::string Name;
};
constexpr auto FieldsOf(const NewReq*) { return std::make_tuple(F(&NewReq::Pid, "pid", nullptr), F(&NewReq::Name, "name", nullptr)); }

struct RenameReq {
    std::string Id;
    std::string Name;
};
constexpr auto FieldsOf(const RenameReq*) {
    return std::make_tuple(F(&RenameReq::Id, "id", nullptr), F(&RenameReq::Name, "name", nullptr));
}

struct NodesReq {
    model::List<std::string> Id;
    std::string Pid;
};
constexpr auto FieldsOf(const NodesReq*) { return std::make_tuple(F(&NodesReq::Id, "id", nullptr), F(&NodesReq::Pid, "pid", nullptr)); }

struct NodeReq {
    std::string Id;
    std::string Search;
};
constexpr auto FieldsOf(const NodeReq*) {
    return std::make_tuple(F(&NodeReq::Id, "id", nullptr), F(&NodeReq::Search, "search", nullptr));
}

constexpr std::size_t kMaxNameLength = 30;

// Characters, not bytes: a 30-character Chinese name is 90 bytes.
std::size_t CodePoints(std::string_view text) {
    std::size_t count = 0;
    // Each byte that is not a UTF-8 continuation byte (10xxxxxx) starts a character: the
    // two-character name 分区 is 6 bytes and counts as 2. Invalid UTF-8 is counted by the same byte
    // rule.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

bool ValidName(const std::string& name) {
    const std::size_t length = CodePoints(name);
    // An empty name and a 31-character name are both refused.
    return length >= 1 && length <= kMaxNameLength;
}

Reply BadName() { return Fail(400, "分区名应为1~30个字符"); }

// Areas are edited by the administrator only, refused before the body is read.
websrv::Route AdminRoute(std::string path, std::function<Reply(Request&)> handler) {
    // The given path is prefixed with /api, and non-admin callers get 400 rather than 403.
    return {"POST", "/api" + path, [handler = std::move(handler)](Request& request) {
                if (request.Alias() != "admin") return Fail(400, "非超级管理员无此操作权限。");
                return handler(request);
            }};
}

// An absent id list becomes an empty vector.
std::vector<std::string> Ids(const model::List<std::string>& ids) { return ids.value_or(std::vector<std::string>{}); }

// A set is always returned, so a user with no device list gets a filter that admits no devices,
// unlike admin's unset filter.
api::DeviceFilter AllowedDevices(const std::optional<std::vector<std::string>>& devices) {
    std::set<std::string> allowed;
    if (devices) allowed.insert(devices->begin(), devices->end());
    return allowed;
}

Reply ListTree(Request& request) {
    return WithBody<NodeReq>(request, [&](const NodeReq& body) {
        // Unset for admin. For anyone else, it holds the ids of the devices the api layer returns
        // for the alias, with their positions ignored; an alias with none gets an empty set.
        api::DeviceFilter allowed;
        if (request.Alias() != "admin") {
            auto devices = api::GetUserDevice(request.Alias());
            if (!devices) return Fail(500, devices.error());
            allowed.emplace();
            for (const auto& [id, position] : *devices) allowed->insert(id);
        }
        return Done(api::SectionTree(body.Id, allowed));
    });
}

Reply ListDevices(Request& request) {
    return WithBody<NodeReq>(request, [&](const NodeReq& body) {
        const std::string alias = request.Alias();
        // Unlike the tree, this route needs a logged-in, existing user: a missing record is 400,
        // and any other lookup failure is 500.
        if (alias.empty()) return Fail(400, "用户未登录");
        auto user = api::GetUser(alias);
        if (!user) return Fail(user.error() == db::kNotFound ? 400 : 500,
                               user.error() == db::kNotFound ? "用户不存在" : user.error());
        // Here the allowed devices come from the user record's own device list, not from
        // GetUserDevice.
        const api::DeviceFilter allowed = alias == "admin" ? std::nullopt : AllowedDevices(user->Device);
        auto devices = api::SectionDevices(body.Id, body.Search, allowed);
        if (!devices) return Fail(500, devices.error());
        json::array list;
        for (const auto& device : *devices) list.push_back(model::ToJson(device));
        return Succeed(std::move(list));
    });
}

}  // namespace

std::vector<websrv::Route> SectionRoutes() {
    return {
        AdminRoute("/section/new",
                   [](Request& request) {
                       // New and renamed areas pass the same length check before reaching the api
                       // layer.
                       return WithBody<NewReq>(request, [](const NewReq& body) {
                           if (!ValidName(body.Name)) return BadName();
                           return Done(api::NewSection(body.Pid, body.Name));
                       });
                   }),
        AdminRoute("/section/update",
                   [](Request& request) {
                       return WithBody<RenameReq>(request, [](const RenameReq& body) {
                           if (!ValidName(body.Name)) return BadName();
                           return Done(api::RenameSection(body.Id, body.Name));
                       });
                   }),
        AdminRoute("/section/delete",
                   [](Request& request) {
                       return WithBody<NodesReq>(request,
                                               [](const NodesReq& body) { return Done(api::DeleteSections(Ids(body.Id))); });
                   }),
        AdminRoute("/section/move",
                   [](Request& request) {
                       return WithBody<NodesReq>(
                           request, [](const NodesReq& body) { return Done(api::MoveSections(Ids(body.Id), body.Pid)); });
                   }),
        {"POST", "/api/section/dir/list", [](Request&) { return Done(api::SectionDirTree()); }},
        {"POST", "/api/section/list", ListTree},
        {"POST", "/api/section/device/list", ListDevices},
    };
}

}  // namespace kor::handler
