/*
 * Tests JWT parsing, signing-key loading and base64url decoding. Tokens are built by Sign from
 * Base64Url and an OpenSSL HMAC, so each case sets the header alg, the claims and the key
 * independently. ParseToken is given the fixed time kNow, so the exp, nbf and iat checks always
 * give the same result.
 */
#include "common/bus.h"
#include "websrv/token/token.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace kor::websrv::token {
namespace {

// An unpadded base64url encoder. Each byte adds 8 bits, and a character is emitted for each full 6
// bits. Any 2 or 4 leftover bits are shifted left to fill one last character. A 2-byte input is 16
// bits: two characters, then 4 bits left that become a third, with no "=" added.
std::string Base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
        }
    }
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
    return out;
}

std::string Sign(const std::string& alg, const std::string& claims, const std::string& key) {
    const std::string head = Base64Url(R"({"alg":")" + alg + R"(","typ":"JWT"})") + "." + Base64Url(claims);
    // Any alg other than HS384 or HS512 is signed with SHA-256. The "none" and RS256 cases
    // therefore build their tokens by hand instead.
    const EVP_MD* md = alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : EVP_sha256();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(head.data()), head.size(),
         mac, &length);
    return head + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

constexpr std::int64_t kNow = 1'800'000'000;
// The trailing line feed is part of the key, and the "key without the line feed" case shows a
// signature made without it is refused.
const std::string kKey = "0123456789abcdef0123456789abcdef\n";
// Accepted tokens must carry a sub claim equal to KOR_SERVER_ID.
const std::string kSub = std::string(R"("sub":")") + bus::KOR_SERVER_ID + "\"";

TEST(ParseToken, Outcomes) {
    struct Case {
        const char* name;
        // exp is checked before the signature, so an expired token with a wrong key reports
        // expiry. An iat in the future is reported as invalid, not as not yet valid, and only the
        // three HS algorithms are accepted.
        std::string token;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"no dots", "abc", ErrTokenMalformed},
        {"two parts", "abc.def", ErrTokenMalformed},
        {"four parts", Sign("HS256", "{" + kSub + "}", kKey) + ".x", ErrTokenMalformed},
        {"bad base64", "a*b.c.d", ErrTokenMalformed},
        {"claims not JSON", Base64Url(R"({"alg":"HS256"})") + "." + Base64Url("nope") + ".sig", ErrTokenMalformed},
        {"exp of the wrong type", Sign("HS256", R"({"exp":"soon",)" + kSub + "}", kKey), ErrTokenMalformed},
        {"valid HS256", Sign("HS256", "{" + kSub + R"(,"exp":)" + std::to_string(kNow + 60) + "}", kKey), nullptr},
        {"valid HS384", Sign("HS384", "{" + kSub + "}", kKey), nullptr},
        {"valid HS512", Sign("HS512", "{" + kSub + "}", kKey), nullptr},
        {"other key", Sign("HS256", "{" + kSub + "}", "another key"), ErrTokenInvalid},
        {"key without the line feed", Sign("HS256", "{" + kSub + "}", kKey.substr(0, 32)), ErrTokenInvalid},
        {"expired", Sign("HS256", "{" + kSub + R"(,"exp":)" + std::to_string(kNow - 1) + "}", kKey), ErrTokenExpired},
        {"expired beats bad signature", Sign("HS256", R"({"exp":1})", "x"), ErrTokenExpired},
        {"not yet valid", Sign("HS256", "{" + kSub + R"(,"nbf":)" + std::to_string(kNow + 60) + "}", kKey),
         ErrTokenNotValidYet},
        {"issued in the future", Sign("HS256", "{" + kSub + R"(,"iat":)" + std::to_string(kNow + 60) + "}", kKey),
         ErrTokenInvalid},
        {"other subject", Sign("HS256", R"({"sub":"someone"})", kKey), ErrTokenInvalid},
        {"no subject", Sign("HS256", "{}", kKey), ErrTokenInvalid},
        {"alg none", Base64Url(R"({"alg":"none"})") + "." + Base64Url("{" + kSub + "}") + ".", ErrTokenInvalid},
        {"alg RS256", Base64Url(R"({"alg":"RS256"})") + "." + Base64Url("{" + kSub + "}") + ".c2ln", ErrTokenInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = ParseToken(c.token, kKey, kNow);
        if (c.error) {
            ASSERT_FALSE(claims.ok());
            EXPECT_EQ(claims.error(), c.error);
        } else {
            ASSERT_TRUE(claims.ok()) << claims.error();
            EXPECT_EQ(claims->sub, bus::KOR_SERVER_ID);
        }
    }
}

TEST(SigningKey, MachineIdBytesOrFallback) {
    test::TempDir dir;
    const auto machineId = dir.Write("machine-id", "0123456789abcdef0123456789abcdef\n");
    // The file's bytes are returned as they are, including the final line feed.
    EXPECT_EQ(LoadSigningKey(machineId.string(), "fallback-11"), "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(LoadSigningKey((dir / "absent").string(), "fallback-11"), "fallback-11");
    // With no file and an empty fallback, each call returns a new 32-byte value.
    const std::string random1 = LoadSigningKey((dir / "absent").string(), "");
    const std::string random2 = LoadSigningKey((dir / "absent").string(), "");
    EXPECT_EQ(random1.size(), 32u);
    EXPECT_NE(random1, random2);
}

TEST(DecodeBase64Url, Forms) {
    EXPECT_EQ(DecodeBase64Url("aGk"), "hi");
    EXPECT_EQ(DecodeBase64Url("-_8"), "\xfb\xff");
    EXPECT_EQ(DecodeBase64Url(""), "");
    // "=" padding is refused, and a single character is too short to make a byte.
    EXPECT_FALSE(DecodeBase64Url("aGk=").has_value());
    EXPECT_FALSE(DecodeBase64Url("a").has_value());
}

}  // namespace
}  // namespace kor::websrv::token
