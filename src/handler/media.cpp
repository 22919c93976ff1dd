/*
 * Serves the media library, a tree of folder and audio records that each carry an owner; records
 * with an empty Pid are the user-level roots and may be neither renamed nor deleted. MayActOn is
 * the shared rights rule: admin may act on anything, anyone else only on records they own. Uploads
 * pass each file part through AddUploadedFile, which saves it under a fresh uuid name, probes it,
 * insists on mp3 and records it, while SavedFile removes the file on any early return. Deletes and
 * moves first expand the given ids with GetMediaRecursive and check every expanded record before
 * changing anything.
 */
#include "handler/media.h"

#include "api/media.h"
#include "api/media_probe.h"
#include "api/user.h"
#include "common/unix_time.h"
#include "db/store.h"
#include "handler/reply.h"
#include "model/model.h"
#include "websrv/file_reply.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kor::handler {
namespace {

namespace fs = std::filesystem;
using model::F;
using websrv::Fail;
using websrv::Reply;
using websrv::Request;
using websrv::Succeed;

constexpr const char* kUnauthorized = "用户未授权";
constexpr const char* kNoRight = "无此操作权限";
constexpr const char* kOnlyMp3 = "媒体文件只支持mp3文件";

struct RenameReq {
    ObjectId Id;
    std::string Name;
};
constexpr auto FieldsOf(const RenameReq*) {
    return std::make_tuple(F(&RenameReq::Id, "id", nullptr), F(&RenameReq::Name, "name", nullptr));
}

struct NewDirReq {
    std::string Name;
    std::string Pid;
};
constexpr auto FieldsOf(const NewDirReq*) {
    return std::make_tuple(F(&NewDirReq::Name, "name", nullptr), F(&NewDirReq::Pid, "pid", nullptr));
}

struct MoveReq {
    ObjectId Pid;
    model::List<ObjectId> Id;
};
constexpr auto FieldsOf(const MoveReq*) {
    return std::make_tuple(F(&MoveReq::Pid, "pid", nullptr), F(&MoveReq::Id, "id", nullptr));
}

// An empty alias is refused even where a record's owner is empty too.
bool MayActOn(const std::string& alias, const model::Media& media) {
    return !alias.empty() && (alias == "admin" || media.Owner == alias);
}

// A reply with only a status and no envelope, for the download route, whose success body is the
// file.
Reply Bare(int status) { return Reply{.status = status}; }

// Every id this system stores is written in lower case; so is a folder id
// given in either case.
std::string LowerCaseId(const std::string& text) {
    // Text that does not parse as an id is passed on unchanged, so an absent query stays empty.
    auto id = ObjectId::FromHex(text);
    return id ? id->Hex() : text;
}

// The file name without any folders before it.
std::string LastPathComponent(std::string name) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    // Trailing slashes are stripped down to one character first: a/b/c.mp3 gives c.mp3, dir/ gives
    // dir, /// gives /, and an empty name gives a dot.
    if (name.empty()) return ".";
    if (name == "/") return name;
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A header value cannot carry line breaks or other control characters: each becomes a blank.
std::string HeaderValue(std::string text) {
    // Tabs are kept; other bytes below 0x20 and DEL become spaces, so a stored name cannot split
    // or add a header. Bytes from 0x80 up are untouched, leaving UTF-8 names whole.
    std::replace_if(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; },
                    ' ');
    return text;
}

// Removes a saved upload when it goes out of scope, unless its record was stored.
class SavedFile {
public:
    explicit SavedFile(fs::path path) : path_(std::move(path)) {}
    SavedFile(const SavedFile&) = delete;
    SavedFile& operator=(const SavedFile&) = delete;
    // Removal errors are ignored, and a kept file is left in place.
    ~SavedFile() {
        std::error_code ignored;
        if (!kept_) fs::remove(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    void Keep() { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// Puts the part's content at `to`: a part that went to a temporary file is
// moved there (copied across file systems), one held in memory is written.
Status SavePart(const websrv::FormPart& part, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);  // the media root may not exist yet
    if (part.file) {
        // Rename works only within one file system; across devices the content is copied instead.
        fs::rename(*part.file, to, ec);
        if (ec == std::errc::cross_device_link) {
            ec.clear();
            fs::copy_file(*part.file, to, ec);
        }
        if (ec) return Error{"save " + to.string() + ": " + ec.message()};
    } else {
        // trunc replaces any earlier content, and the stream's state after close tells whether
        // every byte reached the file.
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out.write(part.data.data(), static_cast<std::streamsize>(part.data.size()));
        out.close();
        if (!out) return Error{"save " + to.string() + ": cannot write the file"};
    }
    // The file ends up readable by everyone and writable by its owner. A failure to set this is
    // ignored, and the save still succeeds.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    return {};
}

// Saves, probes and records one uploaded file; the reply that ends the upload when that fails.
std::optional<Reply> AddUploadedFile(const websrv::FormPart& part, const std::string& folderId,
                                     const model::Media& folder) {
    // Only the last path component of the client's file name is used, and the .mp3 check is
    // case-sensitive, so song.MP3 is refused.
    const std::string name = LastPathComponent(part.filename);
    if (name.size() < 4 || !name.ends_with(".mp3")) return Fail(400, kOnlyMp3);
    // The file on disk is named by a new uuid, never by the client's name, which is kept only in
    // the record.
    auto fileName = api::GetUuid();
    if (!fileName) return Fail(500, fileName.error());
    // From here, any return before Keep deletes the saved file, so a failed probe or insert leaves
    // nothing on disk.
    SavedFile saved(*api::MediaFilePath(*fileName));
    if (auto written = SavePart(part, saved.path()); !written) return Fail(500, written.error());

    auto info = api::ProbeMedia(saved.path());
    if (!info) return Fail(500, info.error());
    // The extension alone does not decide: the probed format must itself be mp3.
    if (info->Format.FormatName != "mp3") return Fail(400, kOnlyMp3);
    // The record inherits the folder's owner, so a file admin uploads into a user's folder belongs
    // to that user. Size is the part's size as the form reported it.
    model::Media media{.Pid = folderId,
                       .Name = name,
                       .Type = "audio",
                       .Size = static_cast<std::int64_t>(part.size),
                       .CreateTime = UnixSeconds(),
                       .Url = *fileName,
                       .Owner = folder.Owner};
    api::FillFromProbe(*info, media);
    if (auto created = model::CreateMedia(media); !created) return Fail(500, created.error());
    saved.Keep();
    return std::nullopt;
}

Reply ListFiles(Request& request) {
    const std::string alias = request.Alias();
    if (alias.empty()) return Fail(401, kUnauthorized);
    auto files = api::GetMediaList(LowerCaseId(request.Query("id").value_or("")));
    if (!files) return Fail(500, files.error());
    // A child is shown only when the caller may act on it or it is shared.
    std::erase_if(*files, [&](const model::Media& file) { return !(MayActOn(alias, file) || file.Shared); });
    return SucceedWithList(*files);
}

Reply ListFolders(Request& request) {
    const std::string alias = request.Alias();
    if (alias.empty()) return Fail(401, kUnauthorized);
    return Done(api::GetAllMediaDirs(alias));
}

// Answers with bare status codes: 401 without an alias, 400 for a bad id, 500 on a failed lookup,
// 404 for no record, a folder or no file path, and 403 for someone else's media.
Reply Download(Request& request) {
    const std::string alias = request.Alias();
    if (alias.empty()) return Bare(401);
    const auto id = ObjectId::FromHex(request.Query("id").value_or(""));
    if (!id) return Bare(400);
    // The lookup yields a failure, an empty result for no record, or the record, hence the two
    // checks.
    auto media = model::GetMediaById(*id);
    if (!media) return Bare(500);
    if (!*media) return Bare(404);
    if (!MayActOn(alias, **media)) return Bare(403);
    const auto path = api::MediaFilePath((*media)->Url);
    if ((*media)->Type == "folder" || !path) return Bare(404);
    Reply reply;
    // The stored name goes into the header unquoted, once its control characters are blanked.
    reply.SetHeader("content-disposition", "attachment; filename=" + HeaderValue((*media)->Name));
    return websrv::ServeFile(request, *path, std::move(reply));
}

Reply Rename(Request& request) {
    return WithBody<RenameReq>(request, [&](const RenameReq& body) {
        auto media = model::GetMediaById(body.Id);
        if (!media) return Fail(500, media.error());
        if (!*media) return Fail(400, "媒体文件不存在");
        // Roots are refused before the rights check, so even admin cannot rename them; a caller
        // without rights gets 400 here, not 403.
        if ((*media)->Pid.empty()) return Fail(400, "不能修改用户级目录名称");
        if (!MayActOn(request.Alias(), **media)) return Fail(400, kNoRight);
        return Done(api::ModifyMediaName(body.Id, body.Name));
    });
}

Reply NewFolder(Request& request) {
    const std::string alias = request.Alias();
    if (alias.empty()) return Fail(401, kUnauthorized);
    // The alias must name an existing user: a missing user is 401 like a missing alias, and any
    // other failure is 500.
    if (auto user = api::GetUser(alias); !user)
        return user.error() == db::kNotFound ? Fail(401, kUnauthorized) : Fail(500, user.error());
    return WithBody<NewDirReq>(request, [&](const NewDirReq& body) {
        // An empty pid would make a new root, which this route refuses.
        if (body.Pid.empty()) return Fail(403, "不允许创建用户级目录");
        const auto pid = ObjectId::FromHex(body.Pid);
        if (!pid) return Fail(400, "pid无效");
        auto parent = api::IsMediaDirExistedById(*pid);
        if (!parent) return Fail(500, parent.error());
        if (!*parent) return Fail(400, "父目录不存在");
        if (!MayActOn(alias, **parent)) return Fail(403, kNoRight);
        // The stored Pid is the parsed id's hex, so an upper-case pid is saved in lower case. The
        // new folder belongs to the parent's owner, not necessarily to the caller.
        return Done(model::CreateMedia({.Pid = pid->Hex(), .Name = body.Name, .Type = "folder", .Owner = (*parent)->Owner}));
    });
}

Reply Upload(Request& request) {
    // The folder and the caller's rights are checked before any form error is reported, so an
    // upload without rights is refused as such even with a broken form.
    const std::string target = request.Query("id").value_or("");
    if (target.empty()) return Fail(400, "未指定上传路径");
    const auto folderId = ObjectId::FromHex(target);
    if (!folderId) return Fail(400, "目录id无效");
    auto folder = model::GetMediaById(*folderId);
    if (!folder) return Fail(500, folder.error());
    if (!*folder) return Fail(400, "目录不存在或已删除");
    if (!MayActOn(request.Alias(), **folder)) return Fail(403, kNoRight);
    if (request.formError) return Fail(400, *request.formError);
    // Parts not named file are ignored. The first bad file ends the request, leaving the files
    // accepted before it saved and recorded.
    for (const auto& part : request.form.parts) {
        if (part.name != "file") continue;
        if (auto failed = AddUploadedFile(part, folderId->Hex(), **folder)) return std::move(*failed);
    }
    return Succeed();
}

Reply Delete(Request& request) {
    return WithBody<IdsReq>(request, [&](const IdsReq& body) {
        const std::string alias = request.Alias();
        // An absent id list is treated as empty.
        auto given = api::GetMediaByIds(body.Id.value_or(std::vector<ObjectId>{}));
        if (!given) return Fail(500, given.error());
        auto walk = api::GetMediaRecursive(std::move(*given));
        if (!walk) return Fail(500, walk.error());
        // Every expanded record is checked before any change, so one root or one foreign record
        // refuses the whole delete.
        for (const auto& media : *walk) {
            if (media.Pid.empty()) return Fail(400, "不能删除用户级目录");
            if (!MayActOn(alias, media)) return Fail(400, kNoRight);
        }
        // Each file contributes its id and, when one can be formed, its path; a file with no path
        // loses only its record.
        std::vector<ObjectId> folders, files;
        std::vector<fs::path> paths;
        for (const auto& media : *walk) {
            if (media.Type == "folder") {
                folders.push_back(media.Id);
                continue;
            }
            files.push_back(media.Id);
            if (auto path = api::MediaFilePath(media.Url)) paths.push_back(std::move(*path));
        }
        // Records first: a file never goes while its record stays.
        if (auto removed = api::DeleteMedia(files); !removed) return Fail(500, removed.error());
        for (const auto& path : paths) {
            std::error_code alreadyGone;
            // A file already missing, or any other removal error, does not fail the request.
            fs::remove(path, alreadyGone);
        }
        // Folder records go last, after their files' records and contents are gone.
        return Done(api::DeleteMedia(folders));
    });
}

Reply Move(Request& request) {
    return WithBody<MoveReq>(request, [&](const MoveReq& body) {
        const std::string alias = request.Alias();
        // The target must be an existing folder the caller may act on. Its owner is what gets
        // passed along with the move.
        auto target = api::IsMediaDirExistedById(body.Pid);
        if (!target) return Fail(500, target.error());
        if (!*target) return Fail(400, "目标文件夹不存在或已删除");
        if (!MayActOn(alias, **target)) return Fail(403, kNoRight);
        const std::vector<ObjectId> ids = body.Id.value_or(std::vector<ObjectId>{});
        auto given = api::GetMediaByIds(ids);
        if (!given) return Fail(500, given.error());
        auto walk = api::GetMediaRecursive(std::move(*given));
        if (!walk) return Fail(500, walk.error());
        // Finding the target among the expanded records refuses the move, so a folder cannot be
        // moved into itself or into any record the expansion reaches from the given ones.
        for (const auto& media : *walk) {
            if (!MayActOn(alias, media)) return Fail(403, kNoRight);
            if (media.Id == (*target)->Id) return Fail(400, "无法移动目标文件夹");
        }
        // Only the given ids are passed on; the expanded records served only for the checks.
        return Done(api::MoveMedia((*target)->Id, (*target)->Owner, ids));
    });
}

}  // namespace

std::vector<websrv::Route> MediaRoutes() {
    return {
        {"GET", "/api/media/list", ListFiles},
        {"GET", "/api/media/dir/list", ListFolders},
        {"GET", "/api/media/file/download", Download},
        {"POST", "/api/media/update", Rename},
        {"POST", "/api/media/dir/new", NewFolder},
        {"POST", "/api/media/file/upload", Upload, true, true},
        {"POST", "/api/media/delete", Delete},
        {"POST", "/api/media/move", Move},
    };
}

}  // namespace kor::handler
