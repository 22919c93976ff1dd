// The web server's request and reply, free of the HTTP library, so that
// handler modules build without it.
#pragma once

#include "websrv/multipart.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kor::websrv {

struct Request {
    std::string method;
    std::string path;  // the target without its query
    std::string query;  // the raw query text, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string remote;  // the peer's address
    std::map<std::string, std::string> context;  // "alias": the acting user
    MultipartForm form;  // the parts of a multipart route's body
    std::optional<std::string> formError;  // why that body could not be read as a form

    // The header's value (names compare without regard to case), or nothing.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The first value of the query parameter, or nothing.
    std::optional<std::string> Query(std::string_view name) const;
    std::string Alias() const;
};

// A part of a file sent as the body instead of `body`.
struct FileSlice {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool upgrade = false;  // accept the request as a WebSocket handshake instead of replying
    std::optional<FileSlice> file;

    void SetHeader(std::string name, std::string value);
};

using Handler = std::function<Reply(Request&)>;

// {"status": ..., "msg": ..., "data": ...}, the reply envelope of the API.
Reply Respond(int httpStatus, int status, std::string_view msg, boost::json::value data = nullptr);
inline Reply Succeed(boost::json::value data = nullptr) { return Respond(200, 0, "", std::move(data)); }
inline Reply Fail(int httpStatus, std::string_view msg) { return Respond(httpStatus, 1, msg); }
// A plain JSON object, written with its keys in sorted order.
Reply PlainObject(int httpStatus, const boost::json::object& object);

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

}  // namespace kor::websrv
