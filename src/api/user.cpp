/*
 * Creates the admin account on first start and reads users and their device rights. InitUser acts
 * only when no user with alias "admin" exists. It also makes sure an "admin" media folder is
 * there, logging that step's errors without failing. GetUserDevice maps each device id in a user's
 * list to its position. UserCanControlDevice checks a set of ids against that map, and GetUserType
 * turns the type number into a name from UserTVals.
 */
#include "api/user.h"

#include "common/log.h"
#include "common/md5.h"
#include "db/store.h"
#include "model/model.h"

#include <openssl/rand.h>

namespace kor::api {
namespace {

std::string RandomPassword() {
    // 24 random bytes from OpenSSL, hashed into MD5 text, give a password that is shown nowhere;
    // it is used when no admin password is given.
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    return GetMd5Sum(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

Status InitUser(const std::string& adminPassword) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto admins = (*session)->Count(model::kUserCollection, {{"alias", "admin"}});
    if (!admins) {
        log::Plain(admins.error());
        return Error{admins.error()};
    }
    if (*admins != 0) return {};

    model::User admin;
    // The result is dereferenced without a check, so kAdminId has to be valid hex.
    admin.Uid = *ObjectId::FromHex(kAdminId);
    admin.Uname = "管理员";
    admin.Alias = "admin";
    admin.Tid = 1;
    // The stored value is the MD5 of the text "admin" followed by the password.
    admin.Pwd = GetMd5Sum("admin" + (adminPassword.empty() ? RandomPassword() : adminPassword));
    // Permission and device lists are stored empty, not absent.
    admin.Permission = std::vector<std::string>{};
    admin.Device = std::vector<std::string>{};

    auto folder = model::IsUserDirExisted("admin");
    // A failure to check for or create the folder is only logged, and the admin user is still
    // inserted.
    if (!folder) {
        log::Plain("无法获取admin媒体库信息: {}", folder.error());
    } else if (!*folder) {
        model::Media library{.Pid = "", .Name = "admin", .Type = "folder", .Owner = "admin", .Shared = false};
        if (auto created = model::CreateMedia(library); !created)
            log::Plain("创建admin媒体文件库失败: {}", created.error());
    }
    auto document = model::ToDocument(admin);
    if (!document) return Error{document.error()};
    return (*session)->Insert(model::kUserCollection, std::move(*document));
}

Result<model::User> GetUser(const std::string& alias) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(model::kUserCollection, {{"alias", alias}});
    if (!found) return Error{found.error()};
    return model::FromDocument<model::User>(*found);
}

Result<std::map<std::string, std::size_t>> GetUserDevice(const std::string& alias) {
    std::map<std::string, std::size_t> devices;
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(model::kUserCollection, {{"alias", alias}}, {.fields = {"device"}});
    if (!found) {
        // An unknown user has no devices and gets an empty map rather than an error.
        if (found.error() == db::kNotFound) return devices;
        return Error{found.error()};
    }
    auto user = model::FromDocument<model::User>(*found);
    if (!user) return Error{user.error()};
    if (user->Device)
        for (std::size_t i = 0; i < user->Device->size(); ++i) devices[(*user->Device)[i]] = i;
    return devices;
}

Status UserCanControlDevice(const std::string& alias, const std::vector<std::string>& ids) {
    auto devices = GetUserDevice(alias);
    if (!devices) return Error{devices.error()};
    for (const auto& id : ids)
        if (!devices->contains(id)) return Error{"用户没有设备`" + id + "`的控制权限"};
    return {};
}

Result<std::string> GetUserType(const model::User& user) {
    // Tid counts from 1, so Tid 1 gives UserTVals[0]; 0, negative values and values past the end
    // are errors.
    if (user.Tid < 1 || user.Tid > static_cast<std::int64_t>(UserTVals.size())) return Error{"用户类型ID无效。"};
    return UserTVals[static_cast<std::size_t>(user.Tid - 1)];
}

}  // namespace kor::api
