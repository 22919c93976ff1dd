/*
 * Computes the MD5 digest of the bytes with OpenSSL and returns it as lowercase hex, high nibble
 * first, so 16 bytes give 32 characters.
 */
#include "common/md5.h"

#include <openssl/evp.h>

namespace kor {

std::string GetMd5Sum(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

}  // namespace kor
