/*
 * Gives a device address its text form and its JSON codec. Parse accepts IPv4 or IPv6 text and
 * keeps the canonical form that inet_ntop prints. Decode turns null and "" into the empty address
 * and fails the record on any other text that is not an address.
 */
#include "devices/device.h"

#include <arpa/inet.h>

namespace kor::devices {

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
    const std::string copy(text);
    unsigned char bytes[sizeof(in6_addr)];
    char canonical[INET6_ADDRSTRLEN];
    // IPv4 is tried first, then IPv6, and the bytes are printed back in the family that parsed
    // them, so "2001:DB8::0:1" is stored as "2001:db8::1".
    for (int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, copy.c_str(), bytes) != 1) continue;
        IpAddress address;
        address.text_ = inet_ntop(family, bytes, canonical, sizeof canonical);
        return address;
    }
    return std::nullopt;
}

bool IsEmpty(const IpAddress& v) { return v.empty(); }

boost::json::value Encode(const IpAddress& v, model::codec::Context& ctx, const model::codec::Path&) {
    return boost::json::value(v.Text(), ctx.storage);
}

bool Decode(const boost::json::value& in, IpAddress& out, model::codec::Context& ctx, const model::codec::Path& path) {
    if (in.is_null()) {
        out = {};
        return true;
    }
    const boost::json::string* text = in.if_string();
    if (!text) return ctx.Fail(path, "expected a string, got " + std::string(model::codec::KindName(in)));
    if (text->empty()) {
        out = {};
        return true;
    }
    auto parsed = IpAddress::Parse(*text);
    if (!parsed) return ctx.Fail(path, "invalid IP address: " + std::string(*text));
    out = std::move(*parsed);
    return true;
}

}  // namespace kor::devices
