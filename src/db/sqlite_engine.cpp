// The embedded engine: one SQLite table per collection holding each
// document as JSON text, in insertion order. The unique sparse indexes are
// partial unique indexes on the key; queries are evaluated in memory.
#include "db/query.h"
#include "db/store.h"

#include <boost/json.hpp>
#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>

namespace kor::db {
namespace json = boost::json;

namespace {

// Collection and key names are the system's own, but they end up inside SQL
// text, so only plain names are accepted.
bool IsPlainName(std::string_view name) {
    // At most 64 ASCII letters, digits or underscores: "user_ic" passes, while "user-ic" and "" do
    // not.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// seq is the table's row key; it is used to write a changed document back to the same row.
struct Row {
    sqlite3_int64 seq;
    Document document;
};

// One SQLite connection shared by every session; sessions serialize all work on it through the
// public mutex.
class SqliteEngine final : public Engine, public std::enable_shared_from_this<SqliteEngine> {
public:
    explicit SqliteEngine(sqlite3* db) : db_(db) {}
    ~SqliteEngine() override { sqlite3_close_v2(db_); }

    std::unique_ptr<Session> NewSession() override;

    Status Exec(const std::string& sql) {
        char* message = nullptr;
        // On failure, sqlite3_exec's own message is preferred, with the connection's message as
        // the fallback.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
        std::string text = message ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return Error{text};
    }

    Result<Statement> Prepare(const std::string& sql) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            return Error{sqlite3_errmsg(db_)};
        return Statement(raw);
    }

    Status EnsureTable(std::string_view collection) {
        if (!IsPlainName(collection)) return Error{fmt::format("invalid collection name \"{}\"", collection)};
        // seq with AUTOINCREMENT records insertion order, and the UNIQUE id column holds the
        // serialized _id, so no two documents of a collection share one.
        return Exec(fmt::format(
            "CREATE TABLE IF NOT EXISTS \"{}\" (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
            "doc TEXT NOT NULL)",
            collection));
    }

    // Every document of the collection (or those with the given "_id" values), in order.
    Result<std::vector<Row>> Load(std::string_view collection, const std::optional<std::vector<const json::value*>>& ids) {
        if (auto made = EnsureTable(collection); !made) return Error{made.error()};
        std::string sql = fmt::format("SELECT seq, doc FROM \"{}\"", collection);
        // The id column holds each "_id" as JSON text; the wanted ones come as one JSON array of those texts.
        if (ids) sql += " WHERE id IN (SELECT value FROM json_each(?1))";
        sql += " ORDER BY seq";
        auto statement = Prepare(sql);
        if (!statement) return Error{statement.error()};
        std::string idTexts;
        if (ids) {
            json::array texts;
            // An id 7 becomes the text "7", and the bound parameter is the JSON array ["7"], whose
            // elements json_each yields for comparison with the id column.
            for (const json::value* id : *ids) texts.emplace_back(json::serialize(*id));
            idTexts = json::serialize(texts);
            // idTexts outlives every sqlite3_step below, which SQLITE_STATIC requires.
            sqlite3_bind_text(statement->get(), 1, idTexts.data(), static_cast<int>(idTexts.size()), SQLITE_STATIC);
        }
        std::vector<Row> rows;
        // The documents of one read are short-lived and go together: one arena for all of them.
        const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
        int step;
        while ((step = sqlite3_step(statement->get())) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->get(), 1));
            const int size = sqlite3_column_bytes(statement->get(), 1);
            boost::system::error_code ec;
            json::value parsed = json::parse(std::string_view(text, static_cast<std::size_t>(size)), ec, arena);
            // A row that is not a JSON object stops the read with an error naming the collection.
            if (ec || !parsed.is_object()) return Error{"corrupt document in " + std::string(collection)};
            rows.push_back({sqlite3_column_int64(statement->get(), 0), std::move(parsed.get_object())});
        }
        // The loop ends on the first result other than a row; anything but DONE is a failure.
        if (step != SQLITE_DONE) return Error{sqlite3_errmsg(db_)};
        return rows;
    }

    Result<std::vector<Row>> Matching(std::string_view collection, const Document& filter, bool firstOnly) {
        auto matcher = query::Matcher::Compile(filter);
        if (!matcher) return Error{matcher.error()};
        // RequiredIds narrows the SQL read to the filter's ids when it can; the matcher still
        // checks every loaded row.
        auto rows = Load(collection, query::RequiredIds(filter));
        if (!rows) return rows;
        std::vector<Row> matched;
        for (Row& row : *rows) {
            if (!matcher->Matches(row.document)) continue;
            matched.push_back(std::move(row));
            // firstOnly stops at the first match in insertion order, which is the row that single
            // updates, upserts, replacements and removes act on.
            if (firstOnly) break;
        }
        return matched;
    }

    // Runs a write step, turning a unique-index violation into the shared duplicate-key text.
    Status Write(std::string_view collection, const std::string& sql, const Document& document,
                 std::optional<sqlite3_int64> seq) {
        // Every stored row needs an _id, since the id column is filled from it.
        const json::value* id = document.if_contains("_id");
        if (!id) return Error{"document without _id"};
        auto statement = Prepare(sql);
        if (!statement) return Error{statement.error()};
        const std::string idText = json::serialize(*id), docText = json::serialize(document);
        sqlite3_bind_text(statement->get(), 1, idText.data(), static_cast<int>(idText.size()), SQLITE_STATIC);
        sqlite3_bind_text(statement->get(), 2, docText.data(), static_cast<int>(docText.size()), SQLITE_STATIC);
        // Only the UPDATE statement has a ?3; inserts leave seq to AUTOINCREMENT.
        if (seq) sqlite3_bind_int64(statement->get(), 3, *seq);
        if (sqlite3_step(statement->get()) == SQLITE_DONE) return {};
        const std::string message = sqlite3_errmsg(db_);
        if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
            // "UNIQUE constraint failed: index 'user_ic_1'" or "... failed: user.id"
            const std::string prefix = fmt::format("index '{}_", collection);
            // For collection "user" the prefix is "index 'user_", so "... index 'user_ic_1'"
            // leaves "ic_1'" and then "ic_1"; a failure on the id column has no such prefix and
            // reports "_id_".
            std::string index = "_id_";
            if (auto at = message.find(prefix); at != std::string::npos) {
                index = message.substr(at + prefix.size());
                if (!index.empty() && index.back() == '\'') index.pop_back();
            }
            return Error{DuplicateKeyError(collection, index)};
        }
        return Error{message};
    }

    Status InsertRow(std::string_view collection, const Document& document) {
        return Write(collection, fmt::format("INSERT INTO \"{}\" (id, doc) VALUES (?1, ?2)", collection), document,
                     std::nullopt);
    }

    Status UpdateRow(std::string_view collection, const Row& row) {
        // id is rewritten along with doc, so the id column follows the document's _id.
        return Write(collection, fmt::format("UPDATE \"{}\" SET id = ?1, doc = ?2 WHERE seq = ?3", collection),
                     row.document, row.seq);
    }

    // Runs the steps in one transaction, rolled back when they fail.
    template <class T, class Steps>
    Result<T> Transaction(Steps&& steps) {
        // BEGIN IMMEDIATE takes the write lock before any read, so another connection cannot
        // change the matched rows before they are written back.
        if (auto begun = Exec("BEGIN IMMEDIATE"); !begun) return Error{begun.error()};
        Result<T> result = steps();
        if (result.ok()) {
            if (auto committed = Exec("COMMIT"); !committed) {
                (void)Exec("ROLLBACK");
                return Error{committed.error()};
            }
        } else {
            (void)Exec("ROLLBACK");
        }
        return result;
    }

    // Every session method holds this for the whole operation, including its transaction.
    std::mutex mutex;

private:
    sqlite3* db_;
};

class SqliteSession final : public Session {
public:
    explicit SqliteSession(std::shared_ptr<SqliteEngine> engine) : engine_(std::move(engine)) {}

    Result<std::vector<Document>> Find(std::string_view collection, const Document& filter,
                                       const FindOptions& options) override {
        std::lock_guard lock(engine_->mutex);
        auto rows = engine_->Matching(collection, filter, false);
        if (!rows) return Error{rows.error()};
        std::vector<Document> documents;
        documents.reserve(rows->size());
        for (Row& row : *rows) documents.push_back(std::move(row.document));
        // Every match is sorted before the limit applies, so the limit keeps the first documents
        // in sort order; projection comes last, so sort keys may be fields that are not returned.
        query::Sort(documents, options.sort);
        // A limit of 0 or below means no limit.
        if (options.limit > 0 && documents.size() > static_cast<std::size_t>(options.limit))
            documents.resize(static_cast<std::size_t>(options.limit));
        if (!options.fields.empty())
            for (Document& d : documents) d = query::Project(d, options.fields);
        return documents;
    }

    Result<std::int64_t> Count(std::string_view collection, const Document& filter) override {
        std::lock_guard lock(engine_->mutex);
        auto rows = engine_->Matching(collection, filter, false);
        if (!rows) return Error{rows.error()};
        return static_cast<std::int64_t>(rows->size());
    }

    Status Insert(std::string_view collection, Document document) override {
        std::lock_guard lock(engine_->mutex);
        // Insert runs outside a transaction because it is a single statement.
        if (auto made = engine_->EnsureTable(collection); !made) return made;
        // EnsureId must run first, since Write refuses a document without _id.
        query::EnsureId(document);
        return engine_->InsertRow(collection, document);
    }

    Result<std::int64_t> Update(std::string_view collection, const Document& filter, const Document& set,
                                bool many) override {
        std::lock_guard lock(engine_->mutex);
        return engine_->Transaction<std::int64_t>([&]() -> Result<std::int64_t> {
            // A single update acts on the first match in insertion order; a multi-update writes
            // back each matched row whole and returns how many there were.
            auto rows = engine_->Matching(collection, filter, !many);
            if (!rows) return Error{rows.error()};
            if (!many && rows->empty()) return Error{kNotFound};
            for (Row& row : *rows) {
                query::ApplySet(row.document, set);
                if (auto written = engine_->UpdateRow(collection, row); !written) return Error{written.error()};
            }
            return static_cast<std::int64_t>(rows->size());
        });
    }

    Status Upsert(std::string_view collection, const Document& filter, const Document& set) override {
        std::lock_guard lock(engine_->mutex);
        return engine_->Transaction<void>([&]() -> Status {
            auto rows = engine_->Matching(collection, filter, true);
            if (!rows) return Error{rows.error()};
            // With no match, the inserted document is built from the filter's equality fields and
            // set, and gets a fresh _id when neither supplies one.
            if (rows->empty()) return engine_->InsertRow(collection, query::UpsertDocument(filter, set));
            Row& row = rows->front();
            query::ApplySet(row.document, set);
            return engine_->UpdateRow(collection, row);
        });
    }

    Status Replace(std::string_view collection, const Document& filter, Document document) override {
        std::lock_guard lock(engine_->mutex);
        return engine_->Transaction<void>([&]() -> Status {
            auto rows = engine_->Matching(collection, filter, true);
            if (!rows) return Error{rows.error()};
            if (rows->empty()) return Error{kNotFound};
            Row& row = rows->front();
            // The stored _id is kept and placed first; a replacement that names a different _id is
            // refused.
            const json::value& id = row.document.at("_id");
            if (const json::value* given = document.if_contains("_id"); given && *given != id)
                return Error{"the replacement may not change _id"};
            Document replaced;
            replaced.emplace("_id", id);
            for (auto& [key, value] : document)
                if (key != "_id") replaced.emplace(key, std::move(value));
            row.document = std::move(replaced);
            return engine_->UpdateRow(collection, row);
        });
    }

    Result<std::int64_t> Remove(std::string_view collection, const Document& filter, bool many) override {
        std::lock_guard lock(engine_->mutex);
        return engine_->Transaction<std::int64_t>([&]() -> Result<std::int64_t> {
            auto rows = engine_->Matching(collection, filter, !many);
            if (!rows) return Error{rows.error()};
            if (!many && rows->empty()) return Error{kNotFound};
            // One DELETE statement is prepared and then reset for each matched row.
            auto statement = engine_->Prepare(fmt::format("DELETE FROM \"{}\" WHERE seq = ?1", collection));
            if (!statement) return Error{statement.error()};
            for (const Row& row : *rows) {
                sqlite3_reset(statement->get());
                sqlite3_bind_int64(statement->get(), 1, row.seq);
                // A failed delete fails the transaction, which rolls back every delete made before
                // it.
                if (sqlite3_step(statement->get()) != SQLITE_DONE) return Error{"delete failed"};
            }
            return static_cast<std::int64_t>(rows->size());
        });
    }

    Status EnsureUniqueSparseIndex(std::string_view collection, std::string_view key) override {
        std::lock_guard lock(engine_->mutex);
        if (auto made = engine_->EnsureTable(collection); !made) return made;
        if (!IsPlainName(key)) return Error{fmt::format("invalid index key \"{}\"", key)};
        // The index covers the key's value inside doc. The WHERE clause makes it partial, leaving
        // out documents where the key is absent, though a stored JSON null is still indexed.
        auto created = engine_->Exec(fmt::format(
            "CREATE UNIQUE INDEX IF NOT EXISTS \"{0}_{1}_1\" ON \"{0}\" (json_extract(doc, '$.{1}')) "
            "WHERE json_type(doc, '$.{1}') IS NOT NULL",
            collection, key));
        // Existing duplicates make creation fail; that error is reported under the "key_1" name
        // the MongoDB engine uses.
        if (!created && created.error().starts_with("UNIQUE constraint failed"))
            return Error{DuplicateKeyError(collection, std::string(key) + "_1")};
        return created;
    }

private:
    std::shared_ptr<SqliteEngine> engine_;
};

std::unique_ptr<Session> SqliteEngine::NewSession() { return std::make_unique<SqliteSession>(shared_from_this()); }

}  // namespace

Result<std::shared_ptr<Engine>> OpenSqlite(const std::string& file) {
    sqlite3* db = nullptr;
    // FULLMUTEX lets the connection be used from any thread, and the file is created when absent.
    const int opened =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        // On failure, sqlite3_open_v2 may still return a handle that carries the message and must
        // be closed; without one, the result code alone gives the text.
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(opened);
        sqlite3_close_v2(db);
        return Error{fmt::format("{}: {}", file, message)};
    }
    auto engine = std::make_shared<SqliteEngine>(db);
    // A locked database is retried for up to 5 seconds before a busy error is returned.
    sqlite3_busy_timeout(db, 5000);
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"})
        if (auto done = engine->Exec(pragma); !done) return Error{fmt::format("{}: {}", file, done.error())};
    return std::shared_ptr<Engine>(std::move(engine));
}

}  // namespace kor::db
