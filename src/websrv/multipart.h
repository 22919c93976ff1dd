// multipart/form-data read as a stream: parts stay in memory up to a budget
// for the whole form, and beyond it go to temporary files that are removed
// with the form.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kor::websrv {

struct FormPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::uint64_t size = 0;
    std::string data;                           // the content, while it is held in memory
    std::optional<std::filesystem::path> file;  // where the content is, once it went to disk
};

// The parsed form; its temporary files go with it.
class MultipartForm {
public:
    MultipartForm() = default;
    // The temporary files belong to one form at a time.
    MultipartForm(MultipartForm&& other) noexcept;
    MultipartForm& operator=(MultipartForm&& other) noexcept;
    ~MultipartForm();

    std::vector<FormPart> parts;
    std::optional<std::filesystem::path> spillDir;

private:
    void RemoveFiles();
};

// The boundary of a "multipart/form-data; boundary=..." content type.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

class MultipartReader {
public:
    static constexpr std::uint64_t kMemoryBudget = 32ull << 20;

    MultipartReader(std::string boundary, std::filesystem::path tempRoot, std::uint64_t memoryBudget = kMemoryBudget);

    // Takes the next piece of the body, of any size.
    Status Feed(std::string_view chunk);
    // The form, once the closing boundary was read.
    Result<MultipartForm> Finish();

private:
    enum class State { Preamble, Headers, Body, AfterBoundary, Done };

    Status ParseHeaders(std::string_view block);
    Status Append(std::string_view bytes);
    Status Spill();

    std::string delimiter_;  // "\r\n--" + boundary
    std::filesystem::path tempRoot_;
    std::uint64_t budget_;
    std::uint64_t inMemory_ = 0;
    State state_ = State::Preamble;
    std::string pending_;
    MultipartForm form_;
    std::ofstream out_;
};

}  // namespace kor::websrv
