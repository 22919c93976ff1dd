#pragma once

#include "support/temp_dir.h"

#include <chrono>
#include <string>

namespace kor::test {

// Standard error sent to a file for as long as it lives, so that a test can
// read the plain log while threads keep writing it.
class StderrToFile {
public:
    StderrToFile();
    ~StderrToFile();
    std::string Text() const;
    // Waits up to the time-out for the text to appear.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    TempDir dir_;
    int saved_;
};

}  // namespace kor::test
