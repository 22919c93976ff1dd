// The wall-clock time as the records and reports store it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kor {

// Seconds since 1970-01-01 UTC.
inline std::int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kor
