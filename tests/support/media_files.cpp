/*
 * Builds test media with ffmpeg and turns file contents into multipart/form-data bodies.
 * EncodeTone has ffmpeg generate a sine tone from its lavfi source into the output path and then
 * reads the file back with ReadWholeFile.
 */
#include "support/media_files.h"

#include "support/process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kor::test {

std::string EncodeTone(const std::filesystem::path& out, const std::vector<std::string>& options, int seconds) {
    // -y overwrites an existing output, and -v error limits ffmpeg's standard error to errors,
    // which is what the exception message carries.
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-v",   "error", "-y",
                                  "-f",              "lavfi", "-i",   "sine=frequency=440:duration=" + std::to_string(seconds)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(out.string());
    ChildProcess ffmpeg(argv);
    const auto status = ffmpeg.Wait(std::chrono::seconds(60));
    if (!status || *status != 0) throw std::runtime_error("ffmpeg failed: " + ffmpeg.Stderr());
    return ReadWholeFile(out);
}

// A file that cannot be opened yields an empty string, not an error, because nothing checks
// whether the stream opened.
std::string ReadWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every part is labelled audio/mpeg whatever it holds; each part ends with CRLF, and the body ends
// with the closing line --boundary--.
std::string MultipartBody(const std::string& boundary, const std::vector<FormFile>& files) {
    std::string body;
    for (const auto& file : files)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field + "\"; filename=\"" +
                file.filename + "\"\r\nContent-Type: audio/mpeg\r\n\r\n" + file.content + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

}  // namespace kor::test
