/*
 * Stores, reads and removes playlist records through the model layer's generic helpers.
 * Single-record reads and updates filter by id. A listing filters by the owning user, and the id
 * lookup adds that user to an id-set filter, so only the user's own playlists come back.
 */
#include "api/playlist.h"

#include "model/model.h"

namespace kor::api {
namespace {

const char* const kPlayLists = model::kPlayListCollection;

}  // namespace

Status NewPlayList(const model::PlayList& playlist) { return model::InsertRecord(kPlayLists, playlist); }

Result<model::PlayList> GetPlayListById(const ObjectId& id) {
    return model::FindRecord<model::PlayList>(kPlayLists, model::IdIs(id));
}

Status UpdatePlayList(const model::PlayList& playlist) {
    // The media ids are turned into their stored form first; an absent list is stored as an empty
    // one.
    const auto medias = model::StoredIds(playlist.Medias.value_or(std::vector<ObjectId>{}));
    // Only the name and media fields are written; other stored fields of the playlist stay as they
    // are.
    return model::SetFields(kPlayLists, model::IdIs(playlist.Id), {{"name", playlist.Name}, {"medias", medias}}, false);
}

Status DeletePlayList(const std::vector<ObjectId>& ids) { return model::RemoveRecords(kPlayLists, model::IdIn(ids)); }

Result<std::vector<model::PlayList>> GetPlayLists(const std::string& user) {
    return model::FindRecords<model::PlayList>(kPlayLists, {{"user", user}});
}

Result<std::vector<model::PlayList>> GetUserPlayListByIds(const std::string& user, const std::vector<ObjectId>& ids) {
    db::Document filter = model::IdIn(ids);
    filter["user"] = user;
    return model::FindRecords<model::PlayList>(kPlayLists, filter);
}

}  // namespace kor::api
