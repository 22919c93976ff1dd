// The record module's own operations: the user indexes ensured at start-up
// and the media reads and writes that several services share.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <optional>
#include <string>

namespace kor::model {

// Where media files are kept ("media-dir"); paths in Media records are relative to it.
void SetMediaRoot(std::string root);
std::string MediaRoot();

// Ensures the unique sparse indexes of the user collection on "alias",
// "phone", "ic" and "num", in that order; the first failure is logged and
// returned, and the later keys are not attempted.
Status Init();

// Inserts the record as it is; an empty id is assigned by the store.
Status CreateMedia(const Media& media);
// The record with this id, or nothing when there is none.
Result<std::optional<Media>> GetMediaById(const ObjectId& id);
// Whether the user has a top-level folder (a record it owns with an empty "pid").
Result<bool> IsUserDirExisted(const std::string& alias);

}  // namespace kor::model
