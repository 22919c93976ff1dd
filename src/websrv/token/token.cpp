/*
 * Checks a compact JSON Web Token made of three base64url parts. It splits the text at its two
 * dots, decodes each part and reads the header and claims through the model codec's field tables.
 * It then recomputes the HMAC over the first two parts with the process key and applies the time
 * and subject rules. The key lives in one function-local string that SetSigningKey fills and the
 * one-argument ParseToken reads, so SetSigningKey must run before tokens are checked;
 * LoadSigningKey only produces the bytes.
 */
#include "websrv/token/token.h"

#include "common/bus.h"
#include "common/unix_time.h"
#include "model/codec.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace kor::websrv::token {

// Pairs each Claims member with its JSON name so model::FromJsonText can fill Claims from the
// decoded payload.
constexpr auto FieldsOf(const Claims*) {
    using model::F;
    return std::make_tuple(F(&Claims::aud, "aud", nullptr), F(&Claims::exp, "exp", nullptr),
                           F(&Claims::jti, "jti", nullptr), F(&Claims::iat, "iat", nullptr),
                           F(&Claims::iss, "iss", nullptr), F(&Claims::nbf, "nbf", nullptr),
                           F(&Claims::sub, "sub", nullptr));
}

namespace {

// Only alg is read from the token header, and it alone picks the digest.
struct Header {
    std::string alg;
};

constexpr auto FieldsOf(const Header*) { return std::make_tuple(model::F(&Header::alg, "alg", nullptr)); }

std::string& SigningKey() {
    static std::string key;
    return key;
}

// Any other alg yields nullptr, which ParseToken turns into an invalid token rather than an
// unsigned one.
const EVP_MD* Digest(std::string_view alg) {
    if (alg == "HS256") return EVP_sha256();
    if (alg == "HS384") return EVP_sha384();
    if (alg == "HS512") return EVP_sha512();
    return nullptr;
}

bool SignatureMatches(const EVP_MD* digest, std::string_view key, std::string_view signedPart,
                      std::string_view signature) {
    // EVP_MAX_MD_SIZE bytes hold the longest of the three digests.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(digest, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(signedPart.data()),
              signedPart.size(), mac, &length))
        return false;
    // The lengths are compared first because CRYPTO_memcmp compares exactly length bytes;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return signature.size() == length && CRYPTO_memcmp(mac, signature.data(), length) == 0;
}

}  // namespace

std::optional<std::string> DecodeBase64Url(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    // A tail of one character carries only six bits and cannot form a byte, so such lengths are
    // refused; tails of two or three characters give one or two bytes, and their leftover bits are
    // dropped unchecked.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Unsigned shifting only discards high bits, which is harmless because no more than the
        // lowest bits+8 are ever read. Example: "QQ" gives 16, then 16<<6|16 = 1040 with 12 bits;
        // 1040>>4 is 65, the byte 'A', and 4 bits remain.
        buffer = (buffer << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

// Only a file that cannot be opened, or that sets badbit while being read, falls through to the
// fallback and then to 32 random bytes.
std::string LoadSigningKey(const std::string& machineIdFile, const std::string& fallback) {
    std::ifstream in(machineIdFile, std::ios::binary);
    if (in) {
        std::string key((std::istreambuf_iterator<char>(in)), {});
        if (!in.bad()) return key;
    }
    if (!fallback.empty()) return fallback;
    std::string random(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size()));
    return random;
}

void SetSigningKey(std::string key) { SigningKey() = std::move(key); }

Result<Claims> ParseToken(std::string_view token) {
    return ParseToken(token, SigningKey(), UnixSeconds());
}

Result<Claims> ParseToken(std::string_view token, std::string_view key, std::int64_t now) {
    const auto firstDot = token.find('.');
    // secondDot stays npos when there is no first dot, so one test covers both cases; a third dot
    // also makes the token malformed.
    const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos)
        return Error{ErrTokenMalformed};
    const auto headerText = DecodeBase64Url(token.substr(0, firstDot));
    const auto claimsText = DecodeBase64Url(token.substr(firstDot + 1, secondDot - firstDot - 1));
    // A signature that is not valid base64url is not reported as malformed; it only leaves signed_
    // false, so the token ends as invalid.
    const auto signature = DecodeBase64Url(token.substr(secondDot + 1));
    if (!headerText || !claimsText) return Error{ErrTokenMalformed};
    auto header = model::FromJsonText<Header>(*headerText);
    auto claims = model::FromJsonText<Claims>(*claimsText);
    if (!header || !claims) return Error{ErrTokenMalformed};

    // Every finding is collected first; the reported one is the first of
    // expired, not yet valid, invalid.
    const bool expired = claims->exp != 0 && now > claims->exp;
    // exp, nbf and iat of 0 mean absent. Expiry is strict: with exp 100, now 100 still passes and
    // now 101 is expired; with nbf 100, only now 99 and earlier are refused.
    const bool notYetValid = claims->nbf != 0 && now < claims->nbf;
    const bool issuedInFuture = claims->iat != 0 && now < claims->iat;
    const EVP_MD* digest = Digest(header->alg);
    const bool signed_ = digest && signature &&
                         SignatureMatches(digest, key, token.substr(0, secondDot), *signature);
    if (expired) return Error{ErrTokenExpired};
    if (notYetValid) return Error{ErrTokenNotValidYet};
    if (issuedInFuture || !signed_) return Error{ErrTokenInvalid};
    // Even a well-signed, current token is refused unless its subject is this server's bus id.
    if (claims->sub != bus::KOR_SERVER_ID) return Error{ErrTokenInvalid};
    return std::move(*claims);
}

}  // namespace kor::websrv::token
