/*
 * Creates a unique directory with mkdtemp, which replaces the trailing X's in place, and removes
 * it with all its contents on destruction, ignoring errors. Write creates or truncates one file
 * under it in binary mode.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kor::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kortest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

}  // namespace kor::test
