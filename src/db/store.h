// The document store: the few operations the system needs on its
// collections, behind one interface with two engines (MongoDB and SQLite),
// and the one shared session that every database operation starts from.
//
// Documents are JSON objects in MongoDB's extended form (an object id is
// {"$oid": "<24 hex digits>"}). Filters use MongoDB's query syntax: equality
// on a field or dotted path (matching any element of an array), and the
// operators $in, $nin, $ne, $exists and $regex with $options "i".
#pragma once

#include "common/result.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kor::db {

using Document = boost::json::object;

inline constexpr const char* Database = "korsrv";
inline constexpr const char* kNoSession = "数据库无法连接。";
inline constexpr const char* kNotFound = "not found";

struct SortKey {
    std::string field;
    int direction = 1;  // 1 ascending, -1 descending
};

struct FindOptions {
    std::vector<std::string> fields;  // projection: only these (and "_id"); empty: everything
    std::vector<SortKey> sort;        // empty: natural (insertion) order
    std::int64_t limit = 0;           // 0: no limit
};

// One copy of the shared session; it returns its connection when destroyed.
class Session {
public:
    virtual ~Session() = default;

    virtual Result<std::vector<Document>> Find(std::string_view collection, const Document& filter,
                                               const FindOptions& options = {}) = 0;
    // The first match; the error "not found" when there is none.
    Result<Document> FindOne(std::string_view collection, const Document& filter, FindOptions options = {});
    virtual Result<std::int64_t> Count(std::string_view collection, const Document& filter) = 0;
    // Adds a new object id as "_id" when the document has none.
    virtual Status Insert(std::string_view collection, Document document) = 0;
    // Applies "$set" to the first match (or every match); updating one
    // document that does not exist is the error "not found".
    virtual Result<std::int64_t> Update(std::string_view collection, const Document& filter, const Document& set,
                                        bool many) = 0;
    // Applies "$set" to the first match, or inserts the filter's equality
    // fields together with the set fields when nothing matches.
    virtual Status Upsert(std::string_view collection, const Document& filter, const Document& set) = 0;
    // Replaces the first match, keeping its "_id"; "not found" when none.
    virtual Status Replace(std::string_view collection, const Document& filter, Document document) = 0;
    // Removes the first match (or every match); removing one document that
    // does not exist is the error "not found".
    virtual Result<std::int64_t> Remove(std::string_view collection, const Document& filter, bool many) = 0;
    // An ascending single-key index that is unique and skips documents without the key.
    virtual Status EnsureUniqueSparseIndex(std::string_view collection, std::string_view key) = 0;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::unique_ptr<Session> NewSession() = 0;
};

struct Config {
    std::string engine = "mongodb";  // or "sqlite"
    std::string host = "localhost";
    int port = 27017;
    std::string file;  // the SQLite file
};

// Opens the shared session; on failure writes "db init: <error>" to the
// plain log and retries every 5 seconds in the background.
void Initialize(const Config& config);

// A copy of the shared session, or the error "数据库无法连接。" while there is none.
Result<std::unique_ptr<Session>> GetSession();

// The two engines, opened directly (the contract tests use these).
Result<std::shared_ptr<Engine>> OpenSqlite(const std::string& file);
Result<std::shared_ptr<Engine>> OpenMongo(const std::string& uri);

// The duplicate-key error text both engines give.
std::string DuplicateKeyError(std::string_view collection, std::string_view index);

}  // namespace kor::db
