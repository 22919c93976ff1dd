// The media library: folders and audio files in the "media" collection, and
// where their files lie under the media root.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kor::api {

// The record with this id when it is a folder; nothing otherwise.
Result<std::optional<model::Media>> IsMediaDirExistedById(const ObjectId& id);
// The records among `ids` (ids without a record are skipped), in store order.
Result<std::vector<model::Media>> GetMediaByIds(const std::vector<ObjectId>& ids);
// The records in folder `pid` that are not folders, by type descending, then newest first.
Result<std::vector<model::Media>> GetMediaList(const std::string& pid);
// Every folder for "" and "admin"; the user's own folders otherwise.
Result<std::vector<model::Media>> GetAllMediaDirs(const std::string& alias);
// The given records followed by everything below the given folders, breadth first.
Result<std::vector<model::Media>> GetMediaRecursive(std::vector<model::Media> list);
// "not found" when there is no such record.
Status ModifyMediaName(const ObjectId& id, const std::string& name);
// Moves the records themselves; what lies below a moved folder stays with it.
Status MoveMedia(const ObjectId& pid, const std::string& owner, const std::vector<ObjectId>& ids);
Status DeleteMedia(const std::vector<ObjectId>& ids);

// A fresh file name for an upload: a random UUID as 32 lower-case hex digits.
Result<std::string> GetUuid();
// Where the file of a record with this url lies; nothing for a url that is
// not a plain file name, which no upload makes.
std::optional<std::filesystem::path> MediaFilePath(const std::string& url);

}  // namespace kor::api
