// Audio files made at test time, and multipart bodies that carry them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kor::test {

// Encodes a 440 Hz tone of `seconds` with ffmpeg into `out` and returns the
// file's bytes; `options` go before the output name (e.g. "-metadata",
// "track=3/12", or "-f", "wav").
std::string EncodeTone(const std::filesystem::path& out, const std::vector<std::string>& options = {}, int seconds = 1);

std::string ReadWholeFile(const std::filesystem::path& file);

struct FormFile {
    std::string filename;
    std::string content;
    std::string field = "file";
};

// A multipart/form-data body with one part per file.
std::string MultipartBody(const std::string& boundary, const std::vector<FormFile>& files);

}  // namespace kor::test
