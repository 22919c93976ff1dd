/*
 * Builds the two loggers behind log.h: named module loggers that all write to one shared
 * standard-output sink, whose pattern uses a custom '*' flag for the coloured level word, and an
 * unregistered plain logger on standard error. Named loggers are created once per name and
 * registered with spdlog, so later calls get the same one.
 */
#include "common/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace kor::log {
namespace {

// The level word in upper case, wrapped in its ANSI colour.
class LevelWord final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view word = Word(msg.level);
        dest.append(word.data(), word.data() + word.size());
    }

    // spdlog clones custom flags when it clones a formatter, so clone must return a fresh
    // LevelWord.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }

private:
    static std::string_view Word(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::critical: return "\x1b[31mFATAL\x1b[0m";
            case spdlog::level::err: return "\x1b[31mERROR\x1b[0m";
            case spdlog::level::warn: return "\x1b[33mWARN\x1b[0m";
            case spdlog::level::info: return "\x1b[34mINFO\x1b[0m";
            // Trace also falls here and prints as DEBUG.
            default: return "\x1b[37mDEBUG\x1b[0m";
        }
    }
};

std::shared_ptr<spdlog::sinks::stdout_sink_mt> StdoutSink() {
    static auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // %8!n pads the logger name to eight columns and cuts longer names, so "device" prints as
        // "  device".
        formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%e [%8!n] %*  %v");
        s->set_formatter(std::move(formatter));
        return s;
    }();
    return sink;
}

spdlog::logger& PlainLogger() {
    static spdlog::logger logger = [] {
        spdlog::logger l("plain", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        l.set_pattern("%Y/%m/%d %H:%M:%S %v");
        l.set_level(spdlog::level::trace);
        // Every plain line is flushed at once.
        l.flush_on(spdlog::level::trace);
        return l;
    }();
    return logger;
}

}  // namespace

std::shared_ptr<spdlog::logger> Named(const std::string& name) {
    static std::mutex creation;
    std::lock_guard lock(creation);
    // The mutex makes the lookup and the registration one step, because spdlog throws when a name
    // is registered twice.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, StdoutSink());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

void Plain(std::string_view message) { PlainLogger().info(message); }

}  // namespace kor::log
