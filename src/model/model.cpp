/*
 * Backs the record module's shared operations: a process-wide media root guarded by a mutex,
 * filters that match ids in their stored {"$oid": hex} form, and thin wrappers that open a store
 * session through db::GetSession, make one call and turn each failure into an Error.
 */
#include "model/model.h"

#include "common/log.h"
#include "db/store.h"

#include <mutex>

namespace kor::model {

namespace {

struct MediaRootSetting {
    std::mutex mutex;
    std::string root = "/home/korserver/media/";
};

MediaRootSetting& MediaRootStore() {
    // Built on first use; its default root is the same text as the Settings default for media-dir.
    static MediaRootSetting setting;
    return setting;
}

}  // namespace

// The id is written as {"$oid": hex}, the same shape Encode gives an ObjectId in stored form, so
// it matches ids written by InsertRecord.
db::Document IdIs(const ObjectId& id) { return {{"_id", json::object{{"$oid", id.Hex()}}}}; }

json::array StoredIds(const std::vector<ObjectId>& ids) {
    json::array list;
    for (const auto& id : ids) list.push_back(json::object{{"$oid", id.Hex()}});
    return list;
}

db::Document IdIn(const std::vector<ObjectId>& ids) { return {{"_id", json::object{{"$in", StoredIds(ids)}}}}; }

Status SetFields(std::string_view collection, const db::Document& filter, const db::Document& fields, bool many) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto updated = (*session)->Update(collection, filter, fields, many);
    if (!updated) return Error{updated.error()};
    return {};
}

Status RemoveRecords(std::string_view collection, const db::Document& filter) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto removed = (*session)->Remove(collection, filter, true);
    if (!removed) return Error{removed.error()};
    return {};
}

Status Init() {
    auto session = db::GetSession();
    if (!session) {
        log::Plain(session.error());
        return Error{session.error()};
    }
    for (const char* key : {"alias", "phone", "ic", "num"}) {
        if (auto made = (*session)->EnsureUniqueSparseIndex(kUserCollection, key); !made) {
            log::Plain(made.error());
            return made;
        }
    }
    return {};
}

Status CreateMedia(const Media& media) { return InsertRecord(kMediaCollection, media); }

Result<std::optional<Media>> GetMediaById(const ObjectId& id) {
    auto session = db::GetSession();
    // The session is opened before the empty-id check, so an unreachable store fails even for an
    // empty id, which otherwise returns nothing without a query.
    if (!session) return Error{session.error()};
    if (id.empty()) return std::optional<Media>();
    auto found = (*session)->Find(kMediaCollection, IdIs(id), {.limit = 1});
    if (!found) return Error{found.error()};
    if (found->empty()) return std::optional<Media>();
    // A document that does not decode is an error, not an absent record.
    auto media = FromDocument<Media>(found->front());
    if (!media) return Error{media.error()};
    return std::optional<Media>(std::move(*media));
}

void SetMediaRoot(std::string root) {
    // Adds the trailing "/" when missing: "/data/media" becomes "/data/media/"; an empty root
    // stays empty.
    if (!root.empty() && root.back() != '/') root += '/';
    std::lock_guard lock(MediaRootStore().mutex);
    MediaRootStore().root = std::move(root);
}

std::string MediaRoot() {
    std::lock_guard lock(MediaRootStore().mutex);
    return MediaRootStore().root;
}

Result<bool> IsUserDirExisted(const std::string& alias) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    // Counts instead of fetching records; any count above zero gives true.
    auto count = (*session)->Count(kMediaCollection, {{"owner", alias}, {"pid", ""}});
    if (!count) return Error{count.error()};
    return *count > 0;
}

}  // namespace kor::model
