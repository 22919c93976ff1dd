/*
 * Implements the lookups and builders for Request and Reply. Header names compare without regard
 * to case in both, query parameters are decoded from the raw query text on each call, and every
 * JSON reply goes through JsonReply with the JSON content type.
 */
#include "websrv/http.h"

#include <boost/json/serialize.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <algorithm>

namespace kor::websrv {
namespace {

// ASCII case folding through unsigned char, so "content-type" matches "Content-Type".
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

Reply JsonReply(int httpStatus, const boost::json::object& value) {
    Reply reply{httpStatus, {{"Content-Type", kJsonContentType}}, boost::json::serialize(value)};
    return reply;
}

}  // namespace

// When a header is repeated, the first occurrence wins.
std::optional<std::string_view> Request::Header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (SameName(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string> Request::Query(std::string_view name) const {
    // A malformed query returns nothing for every name.
    if (!boost::urls::parse_query(query)) return std::nullopt;  // the constructor below throws on these
    const boost::urls::params_view params(query, boost::urls::encoding_opts(true));  // "+" is a blank
    // The first occurrence wins: "a=1&a=2" gives "1", and "a=x+y" gives "x y".
    for (const auto& param : params)
        if (param.key == name) return param.value;
    return std::nullopt;
}

std::string Request::Alias() const {
    auto it = context.find("alias");
    return it == context.end() ? std::string() : it->second;
}

// Replaces the first header of the same name in place, keeping its position; otherwise appends a
// new one.
void Reply::SetHeader(std::string name, std::string value) {
    for (auto& [key, existing] : headers)
        if (SameName(key, name)) {
            existing = std::move(value);
            return;
        }
    headers.emplace_back(std::move(name), std::move(value));
}

Reply Respond(int httpStatus, int status, std::string_view msg, boost::json::value data) {
    boost::json::object envelope(data.storage());  // the data moves in, never copied
    envelope["status"] = status;
    envelope["msg"] = msg;
    envelope["data"] = std::move(data);
    return JsonReply(httpStatus, envelope);
}

// A boost::json::object keeps insertion order, so members are re-inserted after sorting by key.
// {"b":1,"a":2} is written as {"a":2,"b":1}.
Reply PlainObject(int httpStatus, const boost::json::object& object) {
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& member : object) members.emplace_back(member.key(), &member.value());
    std::sort(members.begin(), members.end());
    boost::json::object sorted;
    for (const auto& [key, value] : members) sorted.emplace(key, *value);
    return JsonReply(httpStatus, sorted);
}

}  // namespace kor::websrv
