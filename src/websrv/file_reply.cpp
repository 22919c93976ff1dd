/*
 * Answers a request for one file on disk. stat decides between 404 and serving; mtime and size
 * give Last-Modified and an ETag; conditional headers may end the request with 304; then a single
 * byte range may make it 206 or 416. The file is not read here: the reply carries a FileSlice with
 * path, offset and length for the server to send.
 */
#include "websrv/file_reply.h"

#include <magic.h>

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <sys/stat.h>

namespace kor::websrv {
namespace {

// Formats in UTC, e.g. 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT".
std::string HttpDate(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Accepts only that exact format; any trailing text gives nullopt. timegm reads the fields as UTC.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
    std::tm tm{};
    const std::string copy(text);
    const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (!end || *end) return std::nullopt;
    return timegm(&tm);
}

// The whole text must be decimal digits: "", "12a" and "+5" are rejected, and so is a value that
// overflows 64 bits.
std::optional<std::uint64_t> Number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range against the size.
enum class RangeKind { None, Satisfiable, Unsatisfiable };
// None means the header is ignored and the whole file is sent. For size 1000: "bytes=-200" gives
// offset 800 and length 200; "bytes=900-2000" clamps the end to 999, giving length 100;
// "bytes=1000-" is Unsatisfiable.
RangeKind ParseRange(std::string_view header, std::uint64_t size, std::uint64_t& offset, std::uint64_t& length) {
    if (!header.starts_with("bytes=")) return RangeKind::None;
    header.remove_prefix(6);
    if (header.find(',') != std::string_view::npos) return RangeKind::None;  // several ranges: whole file
    const auto dash = header.find('-');
    if (dash == std::string_view::npos) return RangeKind::None;
    const auto first = header.substr(0, dash), last = header.substr(dash + 1);
    if (first.empty()) {
        auto suffix = Number(last);
        if (!suffix) return RangeKind::None;
        // A zero-length suffix, or any range on an empty file, overlaps no byte.
        if (*suffix == 0 || size == 0) return RangeKind::Unsatisfiable;
        length = std::min(*suffix, size);
        offset = size - length;
        return RangeKind::Satisfiable;
    }
    auto start = Number(first);
    if (!start) return RangeKind::None;
    if (*start >= size) return RangeKind::Unsatisfiable;
    std::uint64_t end = size - 1;
    if (!last.empty()) {
        auto given = Number(last);
        // An end before the start is malformed, so the whole file is sent.
        if (!given || *given < *start) return RangeKind::None;
        end = std::min(*given, size - 1);
    }
    offset = *start;
    length = end - *start + 1;
    return RangeKind::Satisfiable;
}

}  // namespace

std::string ContentTypeOf(const std::filesystem::path& file) {
    // libmagic handles are not thread-safe: one per thread, loaded once.
    thread_local magic_t cookie = [] {
        magic_t c = magic_open(MAGIC_MIME_TYPE);
        // A null path loads the default database. On failure the cookie stays null for this
        // thread, and its files are always typed as octet-stream.
        if (c && magic_load(c, nullptr) != 0) {
            magic_close(c);
            c = nullptr;
        }
        return c;
    }();
    const char* type = cookie ? magic_file(cookie, file.c_str()) : nullptr;
    return type ? type : "application/octet-stream";
}

Reply ServeFile(const Request& request, const std::filesystem::path& file, Reply reply) {
    struct stat info {};
    if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        reply.status = 404;
        reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
        reply.body = "404 page not found";
        return reply;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Hex of mtime and size: mtime 0x65000000 with 4096 bytes gives "\"65000000-1000\"", which
    // changes whenever either value changes.
    const std::string etag = fmt::format("\"{:x}-{:x}\"", info.st_mtime, size);
    reply.SetHeader("Last-Modified", HttpDate(info.st_mtime));
    reply.SetHeader("ETag", etag);
    reply.SetHeader("Accept-Ranges", "bytes");

    // If-None-Match wins over If-Modified-Since.
    if (auto match = request.Header("If-None-Match")) {
        // Also matches when the tag appears anywhere in a list such as "\"a\", \"b\"".
        if (*match == etag || *match == "*" || match->find(etag) != std::string_view::npos) {
            reply.status = 304;
            return reply;
        }
    } else if (auto since = request.Header("If-Modified-Since")) {
        // Compared at one-second resolution; an unparseable date is ignored.
        if (auto t = ParseHttpDate(*since); t && info.st_mtime <= *t) {
            reply.status = 304;
            return reply;
        }
    }

    reply.SetHeader("Content-Type", ContentTypeOf(file));
    std::uint64_t offset = 0, length = size;
    // A missing Range header becomes "", which parses as None.
    switch (ParseRange(request.Header("Range").value_or(""), size, offset, length)) {
        case RangeKind::Unsatisfiable:
            reply.status = 416;
            reply.SetHeader("Content-Range", fmt::format("bytes */{}", size));
            reply.SetHeader("Content-Type", "text/plain; charset=utf-8");
            reply.body = "invalid range: failed to overlap";
            return reply;
        case RangeKind::Satisfiable:
            reply.status = 206;
            reply.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
            break;
        case RangeKind::None: reply.status = 200; break;
    }
    // For a 200 this slice is the whole file, offset 0 and length size.
    reply.file = FileSlice{file.string(), offset, length};
    return reply;
}

}  // namespace kor::websrv
