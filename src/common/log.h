// The two log forms that reach the operator: per-module levelled loggers on
// standard output, and the plain log on standard error.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace kor::log {

// The levelled logger of one module ("hardware", "mqclient", ...), created on
// first use at the Debug level. Lines look like
//   2026-12-15T07:06:00.123 [  device] DEBUG  message
// with the level word coloured.
std::shared_ptr<spdlog::logger> Named(const std::string& name);

// One line on standard error, prefixed with the local date and time
// ("2026/12/15 07:06:00 message").
void Plain(std::string_view message);

template <class... Args>
void Plain(fmt::format_string<Args...> format, Args&&... args) {
    Plain(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace kor::log
