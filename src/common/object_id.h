// A 12-byte database object id, or the empty id.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kor {

class ObjectId {
public:
    ObjectId() = default;

    // A fresh id: seconds since the epoch, a per-process random value and a counter.
    static ObjectId New();
    // Reads 24 hexadecimal digits of either case; nothing for any other text.
    static std::optional<ObjectId> FromHex(std::string_view hex);

    bool empty() const { return !set_; }
    // 24 lower-case hexadecimal digits, or "" for the empty id.
    std::string Hex() const;

    friend bool operator==(const ObjectId&, const ObjectId&) = default;
    friend auto operator<=>(const ObjectId&, const ObjectId&) = default;

private:
    std::array<std::uint8_t, 12> bytes_{};
    bool set_ = false;
};

}  // namespace kor
