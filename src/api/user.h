// Users: the administrator seeded at start-up, the look-ups the handlers
// need and the device-control check.
#pragma once

#include "common/result.h"
#include "model/records.h"

#include <map>
#include <string>
#include <vector>

namespace kor::api {

inline constexpr const char* kAdminId = "626a06ddb7ba45336327e37e";
inline const std::vector<std::string> UserTVals = {"管理员", "教师", "学生", "访客"};

// Creates the administrator (and its media folder) when there is none yet.
// Its password is stored as the MD5 of "admin" followed by adminPassword;
// an empty adminPassword gives a random password that is never shown.
Status InitUser(const std::string& adminPassword);

Result<model::User> GetUser(const std::string& alias);
// Device id -> its position in the user's list (the later position wins).
Result<std::map<std::string, std::size_t>> GetUserDevice(const std::string& alias);
Status UserCanControlDevice(const std::string& alias, const std::vector<std::string>& ids);
Result<std::string> GetUserType(const model::User& user);

}  // namespace kor::api
