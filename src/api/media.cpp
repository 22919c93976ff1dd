/*
 * Reads and changes media records, and maps a stored file name to a path under the media root.
 * Files and folders share one collection: each record names its parent folder in a pid field that
 * holds the parent's hex id. Queries go through the model layer's FindRecords, SetFields and
 * RemoveRecords. GetMediaRecursive walks a folder tree breadth-first with one pid query per
 * folder. GetUuid makes the random hex names that stored files get.
 */
#include "api/media.h"

#include "model/model.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <deque>

namespace kor::api {
namespace {

const char* const kMedia = model::kMediaCollection;

}  // namespace

Result<std::optional<model::Media>> IsMediaDirExistedById(const ObjectId& id) {
    auto media = model::GetMediaById(id);
    if (!media) return Error{media.error()};
    // A record of any other type is reset to empty, so callers get the same nullopt for an unknown
    // id as for an id that names a file.
    if (*media && (*media)->Type != "folder") media->reset();
    return *media;
}

Result<std::vector<model::Media>> GetMediaByIds(const std::vector<ObjectId>& ids) {
    return model::FindRecords<model::Media>(kMedia, model::IdIn(ids));
}

Result<std::vector<model::Media>> GetMediaList(const std::string& pid) {
    return model::FindRecords<model::Media>(kMedia, {{"pid", pid}, {"type", {{"$ne", "folder"}}}},
                                            {.sort = {{"type", -1}, {"create_time", -1}}});
}

Result<std::vector<model::Media>> GetAllMediaDirs(const std::string& alias) {
    db::Document filter{{"type", "folder"}};
    // An empty alias or "admin" sees every folder; any other alias sees only the folders whose
    // owner field equals it.
    if (!alias.empty() && alias != "admin") filter["owner"] = alias;
    return model::FindRecords<model::Media>(kMedia, filter);
}

Result<std::vector<model::Media>> GetMediaRecursive(std::vector<model::Media> list) {
    std::deque<model::Media> queue(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    std::vector<model::Media> walked;
    // Each folder's children go to the back of the queue, so the result lists the given records
    // first, then their children, then grandchildren; the first failed query ends the walk with
    // its error.
    while (!queue.empty()) {
        walked.push_back(std::move(queue.front()));
        queue.pop_front();
        const model::Media& current = walked.back();
        if (current.Type != "folder") continue;
        auto children = model::FindRecords<model::Media>(kMedia, {{"pid", current.Id.Hex()}});
        if (!children) return Error{children.error()};
        for (auto& child : *children) queue.push_back(std::move(child));
    }
    return walked;
}

Status ModifyMediaName(const ObjectId& id, const std::string& name) {
    return model::SetFields(kMedia, model::IdIs(id), {{"name", name}}, false);
}

Status MoveMedia(const ObjectId& pid, const std::string& owner, const std::vector<ObjectId>& ids) {
    return model::SetFields(kMedia, model::IdIn(ids), {{"pid", pid.Hex()}, {"owner", owner}}, true);
}

Status DeleteMedia(const std::vector<ObjectId>& ids) { return model::RemoveRecords(kMedia, model::IdIn(ids)); }

Result<std::string> GetUuid() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error{"no random bytes for a file name"};
    // Setting these bits before formatting gives 32 lowercase hex digits with no dashes.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (unsigned char byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::optional<std::filesystem::path> MediaFilePath(const std::string& url) {
    // Any name with a slash, and the names "." and "..", are refused, so a returned path is always
    // a direct child of the media root.
    if (url.empty() || url == "." || url == ".." || url.find('/') != std::string::npos) return std::nullopt;
    return std::filesystem::path(model::MediaRoot()) / url;
}

}  // namespace kor::api
