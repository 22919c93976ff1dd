// The caller console's playlists in the "playlist" collection; each belongs
// to exactly one user.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <string>
#include <vector>

namespace kor::api {

Status NewPlayList(const model::PlayList& playlist);
// "not found" when there is no such playlist.
Result<model::PlayList> GetPlayListById(const ObjectId& id);
// Sets the name and the media list (none: an empty list); "not found" when there is no such playlist.
Status UpdatePlayList(const model::PlayList& playlist);
Status DeletePlayList(const std::vector<ObjectId>& ids);
Result<std::vector<model::PlayList>> GetPlayLists(const std::string& user);
// The playlists among `ids` that belong to `user`.
Result<std::vector<model::PlayList>> GetUserPlayListByIds(const std::string& user, const std::vector<ObjectId>& ids);

}  // namespace kor::api
