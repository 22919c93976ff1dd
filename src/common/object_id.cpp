/*
 * Converts ObjectId values between their 12 raw bytes and 24 hex digits, and creates new ones from
 * libbson's generator; set_ is what separates a real id from the default empty one.
 */
#include "common/object_id.h"

#include <bson/bson.h>

#include <cstring>

namespace kor {

ObjectId ObjectId::New() {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    ObjectId id;
    // Copies the 12 bytes libbson generated; bytes_ has the same size, so the whole id is taken.
    std::memcpy(id.bytes_.data(), oid.bytes, id.bytes_.size());
    id.set_ = true;
    return id;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view hex) {
    if (hex.size() != 24) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    ObjectId id;
    for (std::size_t i = 0; i < 12; ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two digits make one byte, high nibble first: "a7" gives 10 << 4 | 7 = 167.
        id.bytes_[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    id.set_ = true;
    return id;
}

std::string ObjectId::Hex() const {
    if (!set_) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(24, '0');
    for (std::size_t i = 0; i < 12; ++i) {
        text[2 * i] = kHex[bytes_[i] >> 4];
        text[2 * i + 1] = kHex[bytes_[i] & 0xF];
    }
    return text;
}

}  // namespace kor
