/*
 * Picks the storage engine named in the configuration and publishes it through one process-wide
 * atomic pointer. Initialize dials once; on failure it leaves a detached thread that dials every
 * five seconds until it succeeds. Until an engine has been stored, GetSession reports kNoSession.
 */
#include "common/log.h"
#include "db/store.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kor::db {
namespace {

std::atomic<std::shared_ptr<Engine>> masterSession;

Result<std::shared_ptr<Engine>> Dial(const Config& config) {
    if (config.engine == "sqlite") return OpenSqlite(config.file);
    if (config.engine == "mongodb") return OpenMongo(fmt::format("mongodb://{}:{}", config.host, config.port));
    return Error{fmt::format("unknown db-engine \"{}\"", config.engine)};
}

void Retry(const Config& config) {
    while (!masterSession.load()) {
        auto engine = Dial(config);
        if (engine) {
            masterSession.store(std::move(*engine));
            return;
        }
        log::Plain("连接数据库失败, 5s后重试...");
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
}

}  // namespace

Result<Document> Session::FindOne(std::string_view collection, const Document& filter, FindOptions options) {
    // options is taken by value, so forcing the limit to 1 leaves the caller's copy alone; an
    // empty result becomes kNotFound.
    options.limit = 1;
    auto found = Find(collection, filter, options);
    if (!found) return Error{found.error()};
    if (found->empty()) return Error{kNotFound};
    return std::move(found->front());
}

void Initialize(const Config& config) {
    auto engine = Dial(config);
    if (engine) {
        masterSession.store(std::move(*engine));
        return;
    }
    log::Plain("db init:  {}", engine.error());
    std::thread([config] { Retry(config); }).detach();
}

Result<std::unique_ptr<Session>> GetSession() {
    // Each call takes its own copy of the shared engine, so a session keeps the engine alive by
    // itself.
    auto engine = masterSession.load();
    if (!engine) return Error{kNoSession};
    return engine->NewSession();
}

std::string DuplicateKeyError(std::string_view collection, std::string_view index) {
    return fmt::format("E11000 duplicate key error collection: {}.{} index: {}", Database, collection, index);
}

}  // namespace kor::db
