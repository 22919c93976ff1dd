// Serving a file from disk: single-range requests, If-None-Match and
// If-Modified-Since, and a content type derived from the file's content.
#pragma once

#include "websrv/http.h"

#include <filesystem>

namespace kor::websrv {

// The reply for the file: 200 or 206 with the file (or the range) as body,
// 304 when the client's copy is current, 416 for a range outside the file,
// 404 when there is no such regular file. Extra headers already on `reply`
// (content-disposition, CORS) are kept.
Reply ServeFile(const Request& request, const std::filesystem::path& file, Reply reply = {});

// Content type of the file's content, e.g. "audio/mpeg"; "application/octet-stream" when unknown.
std::string ContentTypeOf(const std::filesystem::path& file);

}  // namespace kor::websrv
