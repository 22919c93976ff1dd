/*
 * Parses a multipart/form-data body that arrives in pieces of any size. MultipartBoundary takes
 * the boundary out of the Content-Type, and MultipartReader runs a state machine over a growing
 * pending_ buffer. The states go Preamble, AfterBoundary, Headers and Body, and the closing
 * boundary sets Done. Each header block adds a FormPart, and the body bytes after it go into that
 * last part: in memory while the whole form stays within its budget, otherwise into a file in a
 * temporary folder that the MultipartForm owns and deletes. Finish comes after the last Feed and
 * hands the form over.
 */
#include "websrv/multipart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace kor::websrv {
namespace {

// A header block larger than 16 KiB without its closing blank line makes Feed fail instead of
// buffering without end.
constexpr std::size_t kMaxHeaderBlock = 16 * 1024;

std::string Lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char, so bytes above 127 reach tolower as non-negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips spaces and tabs only, not line breaks.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of `key=value` or `key="value"` among the ;-separated parameters.
std::optional<std::string> Parameter(std::string_view header, std::string_view key) {
    // The text before the first ';' (the media type or disposition type) is never read as a
    // parameter. Parameters are split on ';' and compared by whole name, so looking up "name"
    // never matches "filename". Names are lowercased before comparison, so key must be given in
    // lower case.
    std::size_t at = header.find(';');
    while (at != std::string_view::npos) {
        std::string_view rest = Trim(header.substr(at + 1));
        const auto equals = rest.find('=');
        // A parameter without '=' ends the search, even if the wanted key comes later.
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string name = Lower(Trim(rest.substr(0, equals)));
        rest = Trim(rest.substr(equals + 1));
        std::string value;
        std::size_t consumed;
        // In a quoted value a backslash takes the next character literally, so a quoted a\"b
        // yields a"b. An unterminated quote runs to the end of rest.
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value.push_back(rest[i]);
            }
            // consumed points just past the closing quote, or at the end when there is none.
            consumed = std::min(i + 1, rest.size());
        } else {
            // find returns npos when no ';' follows, and min then clamps consumed to the whole
            // remainder.
            consumed = std::min(rest.find(';'), rest.size());
            value = std::string(Trim(rest.substr(0, consumed)));
        }
        if (name == key) return value;
        const auto next = rest.find(';', consumed);
        if (next == std::string_view::npos) return std::nullopt;
        // Turns the offset of the next ';' within rest into an offset within header, counting rest
        // as the tail of header.
        at = header.size() - rest.size() + next;
    }
    return std::nullopt;
}

}  // namespace

// exchange leaves the source with no spillDir, so its destructor deletes nothing the new form now
// owns.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : parts(std::move(other.parts)), spillDir(std::exchange(other.spillDir, std::nullopt)) {}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
    if (this != &other) {
        // The form being overwritten deletes its own temporary folder first, since nothing else
        // would remove it.
        RemoveFiles();
        parts = std::move(other.parts);
        spillDir = std::exchange(other.spillDir, std::nullopt);
    }
    return *this;
}

MultipartForm::~MultipartForm() { RemoveFiles(); }

// remove_all with an error_code reports failures into ignored instead of throwing, which keeps the
// destructor from throwing. Resetting spillDir makes a second call do nothing.
void MultipartForm::RemoveFiles() {
    if (!spillDir) return;
    std::error_code ignored;
    std::filesystem::remove_all(*spillDir, ignored);
    spillDir.reset();
}

// Accepts the type case-insensitively and with surrounding blanks: " Multipart/Form-Data;
// boundary=\"xyz\"" yields xyz. A missing boundary, an empty one, or one over 70 characters gives
// nullopt.
std::optional<std::string> MultipartBoundary(std::string_view contentType) {
    const auto semicolon = contentType.find(';');
    if (Lower(Trim(contentType.substr(0, semicolon))) != "multipart/form-data") return std::nullopt;
    auto boundary = Parameter(contentType, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
    return boundary;
}

// delimiter_ includes the CRLF before the dashes, so the line break that ends a part's content is
// never appended to the part.
MultipartReader::MultipartReader(std::string boundary, std::filesystem::path tempRoot, std::uint64_t memoryBudget)
    : delimiter_("\r\n--" + boundary), tempRoot_(std::move(tempRoot)), budget_(memoryBudget) {
    // The first boundary may open the body without a line break before it.
    pending_ = "\r\n";
}

// Appends the chunk and advances the state machine as far as the buffered bytes allow. Each case
// either returns to wait for more input or changes state and loops. No error path sets Done, so
// after an error Finish fails.
Status MultipartReader::Feed(std::string_view chunk) {
    pending_.append(chunk);
    for (;;) {
        switch (state_) {
            case State::Preamble: {
                const auto at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // Keep just enough to recognise a delimiter split across chunks.
                    if (pending_.size() > delimiter_.size()) pending_.erase(0, pending_.size() - delimiter_.size());
                    return {};
                }
                pending_.erase(0, at + delimiter_.size());
                state_ = State::AfterBoundary;
                break;
            }
            case State::AfterBoundary: {
                if (pending_.size() < 2) return {};
                // Two dashes right after a boundary mark the closing boundary, and the epilogue
                // after it is discarded.
                if (pending_.compare(0, 2, "--") == 0) {
                    state_ = State::Done;
                    pending_.clear();
                    return {};
                }
                // Transport padding may follow the boundary before its line break.
                const auto lineEnd = pending_.find("\r\n");
                if (lineEnd == std::string::npos) {
                    // A boundary line that runs past 256 bytes without a CRLF is rejected rather
                    // than buffered.
                    if (pending_.size() > 256) return Error{"multipart: malformed boundary line"};
                    return {};
                }
                // Only spaces and tabs may stand between the boundary and its CRLF.
                if (!Trim(std::string_view(pending_).substr(0, lineEnd)).empty())
                    return Error{"multipart: malformed boundary line"};
                pending_.erase(0, lineEnd + 2);
                state_ = State::Headers;
                break;
            }
            case State::Headers: {
                const auto end = pending_.find("\r\n\r\n");
                // A part with no headers starts at once with its blank line, so pending_ begins
                // with CRLF; searching for \r\n\r\n would then wrongly need the first body bytes
                // to match.
                const bool empty = pending_.starts_with("\r\n");
                if (end == std::string::npos && !empty) {
                    if (pending_.size() > kMaxHeaderBlock) return Error{"multipart: part header too large"};
                    return {};
                }
                const std::size_t blockEnd = empty ? 0 : end;
                // ParseHeaders adds the FormPart that the following Body bytes go into, so it must
                // run before the state becomes Body.
                if (auto parsed = ParseHeaders(std::string_view(pending_).substr(0, blockEnd)); !parsed) return parsed;
                pending_.erase(0, blockEnd + (empty ? 2 : 4));
                state_ = State::Body;
                break;
            }
            case State::Body: {
                const auto at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // Everything but a possible delimiter prefix belongs to the part.
                    if (pending_.size() > delimiter_.size()) {
                        // For example, with a 10-byte delimiter and 4000 buffered bytes, 3990 go
                        // to the part and the last 10 wait in case they begin a delimiter.
                        const std::size_t safe = pending_.size() - delimiter_.size();
                        if (auto added = Append(std::string_view(pending_).substr(0, safe)); !added) return added;
                        pending_.erase(0, safe);
                    }
                    return {};
                }
                if (auto added = Append(std::string_view(pending_).substr(0, at)); !added) return added;
                pending_.erase(0, at + delimiter_.size());
                // Closing the file after each part flushes it and surfaces write errors before the
                // next part reuses out_.
                if (out_.is_open()) {
                    out_.close();
                    if (!out_) return Error{"multipart: cannot write a temporary file"};
                }
                state_ = State::AfterBoundary;
                break;
            }
            // Bytes after the closing boundary are dropped on every call.
            case State::Done: pending_.clear(); return {};
        }
    }
}

// Reads the header lines of one part. Only Content-Disposition (its name and filename parameters)
// and Content-Type are kept, and other headers are skipped. A line without a colon fails the whole
// form, and a repeated header overwrites the earlier value.
Status MultipartReader::ParseHeaders(std::string_view block) {
    FormPart part;
    while (!block.empty()) {
        const auto lineEnd = block.find("\r\n");
        const std::string_view line = block.substr(0, lineEnd);
        block = lineEnd == std::string_view::npos ? std::string_view() : block.substr(lineEnd + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return Error{"multipart: malformed part header"};
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (name == "content-disposition") {
            part.name = Parameter(value, "name").value_or("");
            part.filename = Parameter(value, "filename").value_or("");
        } else if (name == "content-type") {
            part.contentType = std::string(value);
        }
    }
    form_.parts.push_back(std::move(part));
    return {};
}

// Moves the current part from memory to a file. mkdtemp makes the folder once per form, replacing
// the trailing XXXXXX in place. Each file is named by the part's 1-based position, so the third
// part goes to .../3. out_ stays open for the rest of that part.
Status MultipartReader::Spill() {
    if (!form_.spillDir) {
        std::string pattern = (tempRoot_ / "korform-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return Error{"multipart: cannot make a temporary folder"};
        form_.spillDir = pattern;
    }
    FormPart& part = form_.parts.back();
    part.file = *form_.spillDir / std::to_string(form_.parts.size());
    out_.open(*part.file, std::ios::binary | std::ios::trunc);
    out_.write(part.data.data(), static_cast<std::streamsize>(part.data.size()));
    if (!out_) return Error{"multipart: cannot write a temporary file"};
    // The bytes just written leave the memory count, so later parts may stay in memory again.
    inMemory_ -= part.data.size();
    part.data.clear();
    part.data.shrink_to_fit();
    return {};
}

// Adds content to the last part, and size counts every byte whether it ends in memory or on disk.
// The budget covers all parts together. With a 32 MiB budget, 30 MiB held and a current part
// holding 1 MiB, a 3 MiB chunk makes 33 exceed 32. That part then spills its 1 MiB, leaving 29 MiB
// held, and the chunk goes to its file; earlier parts stay in memory.
Status MultipartReader::Append(std::string_view bytes) {
    if (bytes.empty()) return {};
    FormPart& part = form_.parts.back();
    part.size += bytes.size();
    if (!part.file && inMemory_ + bytes.size() > budget_) {
        if (auto spilled = Spill(); !spilled) return spilled;
    }
    if (part.file) {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out_) return Error{"multipart: cannot write a temporary file"};
        return {};
    }
    part.data.append(bytes);
    inMemory_ += bytes.size();
    return {};
}

// Closes a file still open from an interrupted part, then fails unless the closing boundary was
// seen. On success the form and its temporary folder move to the caller, and the reader keeps an
// empty form.
Result<MultipartForm> MultipartReader::Finish() {
    if (out_.is_open()) out_.close();
    if (state_ != State::Done) return Error{"multipart: the form ends before its closing boundary"};
    return std::move(form_);
}

}  // namespace kor::websrv
