// Validation of the console's JSON Web Tokens: HMAC-signed (HS256, HS384,
// HS512) with the machine's key, current, and issued for this server.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kor::websrv::token {

inline constexpr const char* ErrTokenMalformed = "that's not even a token";
inline constexpr const char* ErrTokenExpired = "token is expired";
inline constexpr const char* ErrTokenNotValidYet = "token not active yet";
inline constexpr const char* ErrTokenInvalid = "couldn't handle this token";

// The registered claims; absent times are 0.
struct Claims {
    std::string aud;
    std::int64_t exp = 0;
    std::string jti;
    std::int64_t iat = 0;
    std::string iss;
    std::int64_t nbf = 0;
    std::string sub;
};

// The signing key: the bytes of the machine-id file as they are, or the
// fallback when the file cannot be read, or (without a fallback) random bytes.
std::string LoadSigningKey(const std::string& machineIdFile, const std::string& fallback);
// Fixes the process's signing key; called once at start-up.
void SetSigningKey(std::string key);

Result<Claims> ParseToken(std::string_view token);
Result<Claims> ParseToken(std::string_view token, std::string_view key, std::int64_t now);

// Decodes unpadded base64url text; nothing for anything else.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace kor::websrv::token
