/*
 * Serves each user's caller console: one caller-type broadcast task per alias, made on the first
 * request, and playlists kept per user. Every handler needs a request alias. Playlist edits and
 * detail reads compare the alias against the stored record's user, and deletes keep only ids the
 * api layer returns as the caller's own. All store access goes through the api layer, with Done
 * turning its result into the reply.
 */
#include "handler/caller.h"

#include "api/media.h"
#include "api/playlist.h"
#include "api/task.h"
#include "common/unix_time.h"
#include "handler/reply.h"
#include "model/model.h"

#include <map>
#include <mutex>

namespace kor::handler {
namespace {

using websrv::Fail;
using websrv::Reply;
using websrv::Request;
using websrv::Succeed;

constexpr const char* kNoRight = "没有此操作权限";

// Caller tasks are made one at a time, so that two first requests of a user
// cannot both find none and make two.
std::mutex& CallerTaskCreation() {
    // One mutex built on first use; it orders creation only among threads of this process.
    static std::mutex mutex;
    return mutex;
}

Reply CallerTask(Request& request) {
    const std::string alias = request.Alias();
    if (alias.empty()) return Fail(403, kNoRight);
    auto task = api::GetCallerTask(alias);
    // Any failed first read, not only a missing task, leads into creation. The read is repeated
    // under the lock, so a task made by a concurrent request in the meantime is used instead of
    // making a second one.
    if (!task) {
        std::lock_guard lock(CallerTaskCreation());
        task = api::GetCallerTask(alias);
        if (!task) {
            // A failed insert shows in the read after it.
            (void)api::NewBroadcast({.Name = "呼叫台", .Creator = alias, .CreateTime = UnixSeconds(), .Type = "caller"});
            task = api::GetCallerTask(alias);
            // The error of this last read is what the client sees if the task still cannot be
            // found.
            if (!task) return Fail(500, task.error());
        }
    }
    return Succeed(model::ToJson(*task));
}

Reply NewPlayList(Request& request) {
    return WithBody<model::PlayList>(request, [&](model::PlayList playlist) {
        // The playlist's user is always set to the request alias, whatever the body said.
        if (request.Alias().empty()) return Fail(403, kNoRight);
        playlist.User = request.Alias();
        return Done(api::NewPlayList(playlist));
    });
}

Reply ListPlayLists(Request& request) {
    if (request.Alias().empty()) return Fail(403, kNoRight);
    return Done(api::GetPlayLists(request.Alias()));
}

Reply UpdatePlayList(Request& request) {
    return WithBody<model::PlayList>(request, [&](model::PlayList playlist) {
        const std::string alias = request.Alias();
        if (alias.empty() || playlist.Id.empty()) return Fail(403, kNoRight);
        auto stored = api::GetPlayListById(playlist.Id);
        if (!stored) return Fail(500, stored.error());
        // Ownership is judged from the stored playlist, not from the user field in the body.
        if (stored->User != alias) return Fail(403, kNoRight);
        return Done(api::UpdatePlayList(playlist));
    });
}

Reply DeletePlayLists(Request& request) {
    return WithBody<IdsReq>(request, [&](const IdsReq& body) {
        const std::string alias = request.Alias();
        if (alias.empty()) return Fail(403, "无此操作权权限");
        // Only ids of playlists the caller owns reach the delete; others are dropped silently, and
        // an absent id list is treated as empty.
        auto own = api::GetUserPlayListByIds(alias, body.Id.value_or(std::vector<ObjectId>{}));
        if (!own) return Fail(500, own.error());
        std::vector<ObjectId> ids;
        for (const auto& playlist : *own) ids.push_back(playlist.Id);
        return Done(api::DeletePlayList(ids));
    });
}

Reply PlayListMedias(Request& request) {
    const std::string alias = request.Alias();
    const std::string text = request.Query("id").value_or("");
    if (alias.empty() || text.empty()) return Fail(403, kNoRight);
    const auto id = ObjectId::FromHex(text);
    // An id that is not valid hex gets a bare 500 with no envelope.
    if (!id) return Reply{.status = 500};
    auto playlist = api::GetPlayListById(*id);
    if (!playlist) return Fail(500, playlist.error());
    if (playlist->User != alias) return Fail(403, kNoRight);
    const std::vector<ObjectId> ids = playlist->Medias.value_or(std::vector<ObjectId>{});
    auto found = api::GetMediaByIds(ids);
    if (!found) return Fail(500, found.error());
    // Found media are indexed by id and emitted in the playlist's own order, skipping ids with no
    // record. For a playlist [B, A, B] with records A and B found, the reply is B, A, B. The map
    // points into found, which stays unchanged while it is used.
    std::map<ObjectId, const model::Media*> byId;
    for (const auto& media : *found) byId.emplace(media.Id, &media);
    boost::json::array medias;
    for (const auto& mediaId : ids)
        if (auto media = byId.find(mediaId); media != byId.end()) medias.push_back(model::ToJson(*media->second));
    return Succeed(std::move(medias));
}

}  // namespace

std::vector<websrv::Route> CallerRoutes() {
    return {
        {"GET", "/api/caller/task", CallerTask},
        {"POST", "/api/caller/playlist/new", NewPlayList},
        {"GET", "/api/caller/playlist/list", ListPlayLists},
        {"POST", "/api/caller/playlist/update", UpdatePlayList},
        {"POST", "/api/caller/playlist/delete", DeletePlayLists},
        {"GET", "/api/caller/playlist/detail", PlayListMedias},
    };
}

}  // namespace kor::handler
