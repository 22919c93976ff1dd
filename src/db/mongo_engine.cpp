// The production engine: MongoDB through libmongoc, with a pool of 32
// connections. Documents cross as extended JSON, so object ids stay typed.
#include "db/query.h"
#include "db/store.h"

#include <boost/json.hpp>
#include <mongoc/mongoc.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace kor::db {
namespace json = boost::json;

namespace {

// Owns a bson_t (whose alignment attributes keep it out of std::unique_ptr).
class Bson {
public:
    explicit Bson(bson_t* b) : b_(b) {}
    // The moved-from wrapper is left holding null, so only the last owner destroys the bson_t.
    Bson(Bson&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    // Assignment is deleted, so a wrapper never drops its bson_t by being overwritten.
    Bson& operator=(Bson&&) = delete;
    ~Bson() {
        if (b_) bson_destroy(b_);
    }
    bson_t* get() const { return b_; }

private:
    bson_t* b_;
};

Result<Bson> ToBson(const json::object& document) {
    // The document passes through JSON text, and libbson reads extended JSON, so an {"$oid": hex}
    // member becomes a typed ObjectId in BSON.
    const std::string text = json::serialize(document);
    bson_error_t error;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
    if (!b) return Error{error.message};
    return Bson(b);
}

Result<Document> FromBson(const bson_t* b) {
    std::size_t length = 0;
    // Relaxed extended JSON writes integers as plain JSON numbers, while typed values such as ids
    // keep their {"$oid": ...} form, the shape the query code compares.
    char* text = bson_as_relaxed_extended_json(b, &length);
    if (!text) return Error{"undecodable document"};
    boost::system::error_code ec;
    json::value parsed = json::parse(std::string_view(text, length), ec);
    // The libbson text is freed before the error check, so it is released on both paths.
    bson_free(text);
    if (ec || !parsed.is_object()) return Error{"undecodable document"};
    return std::move(parsed.get_object());
}

std::string ErrorText(std::string_view collection, const bson_error_t& error) {
    // The server's duplicate-key code becomes the same text DuplicateKeyError gives for the
    // embedded engine, so callers match one message for both engines.
    if (error.code == 11000) {
        const std::string_view message = error.message;
        std::string index;
        if (auto at = message.find(" index: "); at != std::string_view::npos) {
            // The index name runs from after " index: " to the next space: "... index: ic_1 dup
            // key ..." gives "ic_1"; without that marker it stays empty.
            auto rest = message.substr(at + 8);
            index = std::string(rest.substr(0, rest.find(' ')));
        }
        return DuplicateKeyError(collection, index);
    }
    return error.message;
}

std::int64_t ReplyCount(const bson_t& reply, const char* key) {
    bson_iter_t it;
    // A missing or non-numeric field counts as 0.
    if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it)) return bson_iter_as_int64(&it);
    return 0;
}

struct MongoInit {
    // mongoc_init must run before any other libmongoc call; OpenMongo holds this as a
    // function-local static, so it runs once, on the first open.
    MongoInit() { mongoc_init(); }
};

// Each session keeps a shared_ptr to this engine, so the pool is destroyed only after every
// session has pushed its client back.
class MongoEngine final : public Engine, public std::enable_shared_from_this<MongoEngine> {
public:
    explicit MongoEngine(mongoc_client_pool_t* pool) : pool_(pool) {}
    ~MongoEngine() override { mongoc_client_pool_destroy(pool_); }
    std::unique_ptr<Session> NewSession() override;
    mongoc_client_pool_t* pool() { return pool_; }

private:
    mongoc_client_pool_t* pool_;
};

class MongoSession final : public Session {
public:
    // engine_ is declared before client_, so it is already set when this initializer pops a client
    // from its pool; the pop may wait while all 32 clients are out.
    explicit MongoSession(std::shared_ptr<MongoEngine> engine)
        : engine_(std::move(engine)), client_(mongoc_client_pool_pop(engine_->pool())) {}
    ~MongoSession() override { mongoc_client_pool_push(engine_->pool(), client_); }

    Result<std::vector<Document>> Find(std::string_view collection, const Document& filter,
                                       const FindOptions& options) override {
        auto bfilter = Checked(filter);
        if (!bfilter) return Error{bfilter.error()};
        json::object opts;
        // Each FindOptions part becomes a find option only when set: fields as an inclusion
        // projection, sort keys with any negative direction as -1, and limit only above 0.
        if (!options.fields.empty()) {
            json::object projection;
            for (const auto& f : options.fields) projection[f] = 1;
            opts["projection"] = std::move(projection);
        }
        if (!options.sort.empty()) {
            json::object sort;
            for (const auto& k : options.sort) sort[k.field] = k.direction < 0 ? -1 : 1;
            opts["sort"] = std::move(sort);
        }
        if (options.limit > 0) opts["limit"] = options.limit;
        auto bopts = ToBson(opts);
        if (!bopts) return Error{bopts.error()};
        auto coll = Collection(collection);
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll.get(), bfilter->get(), bopts->get(), nullptr);
        std::vector<Document> documents;
        const bson_t* doc;
        while (mongoc_cursor_next(cursor, &doc)) {
            auto decoded = FromBson(doc);
            // A document that cannot be decoded ends the whole read with an error, and the cursor
            // is released first.
            if (!decoded) {
                mongoc_cursor_destroy(cursor);
                return Error{decoded.error()};
            }
            documents.push_back(std::move(*decoded));
        }
        bson_error_t error;
        // mongoc_cursor_next also returns false when a read fails, so the cursor is asked whether
        // it ended on an error.
        const bool failed = mongoc_cursor_error(cursor, &error);
        mongoc_cursor_destroy(cursor);
        if (failed) return Error{ErrorText(collection, error)};
        return documents;
    }

    Result<std::int64_t> Count(std::string_view collection, const Document& filter) override {
        auto bfilter = Checked(filter);
        if (!bfilter) return Error{bfilter.error()};
        bson_error_t error;
        const int64_t n =
            mongoc_collection_count_documents(Collection(collection).get(), bfilter->get(), nullptr, nullptr, nullptr, &error);
        // libmongoc reports a failed count as a negative number.
        if (n < 0) return Error{ErrorText(collection, error)};
        return n;
    }

    Status Insert(std::string_view collection, Document document) override {
        // EnsureId gives the document its _id before encoding, so both engines create ids the same
        // way.
        query::EnsureId(document);
        auto bdoc = ToBson(document);
        if (!bdoc) return Error{bdoc.error()};
        bson_error_t error;
        if (!mongoc_collection_insert_one(Collection(collection).get(), bdoc->get(), nullptr, nullptr, &error))
            return Error{ErrorText(collection, error)};
        return {};
    }

    Result<std::int64_t> Update(std::string_view collection, const Document& filter, const Document& set,
                                bool many) override {
        // Only the paths named in set change. The count is of matched documents, not modified
        // ones; a single update that matches nothing is kNotFound, while a multi-update returns 0.
        auto counts = WriteUpdate(collection, filter, json::object{{"$set", set}}, many, false, false);
        if (!counts) return Error{counts.error()};
        if (!many && *counts == 0) return Error{kNotFound};
        return *counts;
    }

    Status Upsert(std::string_view collection, const Document& filter, const Document& set) override {
        // An upsert that inserts matches nothing, so its count is not checked.
        auto counts = WriteUpdate(collection, filter, json::object{{"$set", set}}, false, true, false);
        if (!counts) return Error{counts.error()};
        return {};
    }

    Status Replace(std::string_view collection, const Document& filter, Document document) override {
        // The replacement goes to the server as given; only a filter that matches nothing is an
        // error.
        auto counts = WriteUpdate(collection, filter, std::move(document), false, false, true);
        if (!counts) return Error{counts.error()};
        if (*counts == 0) return Error{kNotFound};
        return {};
    }

    Result<std::int64_t> Remove(std::string_view collection, const Document& filter, bool many) override {
        auto bfilter = Checked(filter);
        if (!bfilter) return Error{bfilter.error()};
        bson_t reply;
        bson_error_t error;
        auto coll = Collection(collection);
        const bool ok = many ? mongoc_collection_delete_many(coll.get(), bfilter->get(), nullptr, &reply, &error)
                             : mongoc_collection_delete_one(coll.get(), bfilter->get(), nullptr, &reply, &error);
        // deletedCount is read only on success, and the reply is destroyed on both paths.
        const std::int64_t removed = ok ? ReplyCount(reply, "deletedCount") : 0;
        bson_destroy(&reply);
        if (!ok) return Error{ErrorText(collection, error)};
        if (!many && removed == 0) return Error{kNotFound};
        return removed;
    }

    Status EnsureUniqueSparseIndex(std::string_view collection, std::string_view key) override {
        // The index is named key plus "_1", the same name the embedded engine reports in its
        // duplicate-key errors.
        const std::string name = std::string(key) + "_1";
        // sparse leaves documents without the key out of the index, so any number of them can
        // coexist under unique.
        json::object command{{"createIndexes", collection},
                             {"indexes", json::array{json::object{{"key", json::object{{key, 1}}},
                                                                  {"name", name},
                                                                  {"unique", true},
                                                                  {"sparse", true}}}}};
        auto bcommand = ToBson(command);
        if (!bcommand) return Error{bcommand.error()};
        bson_error_t error;
        mongoc_database_t* database = mongoc_client_get_database(client_, Database);
        const bool ok = mongoc_database_write_command_with_opts(database, bcommand->get(), nullptr, nullptr, &error);
        mongoc_database_destroy(database);
        if (!ok) return Error{ErrorText(collection, error)};
        return {};
    }

private:
    struct CollectionDeleter {
        void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
    };

    // Each call opens a fresh handle on the Database database; the unique_ptr frees it when the
    // calling scope ends.
    std::unique_ptr<mongoc_collection_t, CollectionDeleter> Collection(std::string_view name) {
        return std::unique_ptr<mongoc_collection_t, CollectionDeleter>(
            mongoc_client_get_collection(client_, Database, std::string(name).c_str()));
    }

    // Filters outside the supported subset are refused here as in the embedded engine.
    static Result<Bson> Checked(const Document& filter) {
        // The compiled matcher is thrown away; only whether it compiles matters, and the filter
        // itself is what the server receives.
        if (auto matcher = query::Matcher::Compile(filter); !matcher) return Error{matcher.error()};
        return ToBson(filter);
    }

    Result<std::int64_t> WriteUpdate(std::string_view collection, const Document& filter, const json::object& update,
                                     bool many, bool upsert, bool replace) {
        auto bfilter = Checked(filter);
        if (!bfilter) return Error{bfilter.error()};
        auto bupdate = ToBson(update);
        if (!bupdate) return Error{bupdate.error()};
        auto bopts = ToBson(json::object{{"upsert", upsert}});
        bson_t reply;
        bson_error_t error;
        auto coll = Collection(collection);
        bool ok;
        // replace takes precedence over many, so a replacement touches at most one document.
        if (replace)
            ok = mongoc_collection_replace_one(coll.get(), bfilter->get(), bupdate->get(), bopts->get(), &reply, &error);
        else if (many)
            ok = mongoc_collection_update_many(coll.get(), bfilter->get(), bupdate->get(), bopts->get(), &reply, &error);
        else
            ok = mongoc_collection_update_one(coll.get(), bfilter->get(), bupdate->get(), bopts->get(), &reply, &error);
        // matchedCount rather than modifiedCount: a $set that changes nothing still counts as a
        // match.
        const std::int64_t matched = ok ? ReplyCount(reply, "matchedCount") : 0;
        bson_destroy(&reply);
        if (!ok) return Error{ErrorText(collection, error)};
        return matched;
    }

    std::shared_ptr<MongoEngine> engine_;
    mongoc_client_t* client_;
};

// shared_from_this needs the engine owned by a shared_ptr, which OpenMongo sets up with
// make_shared.
std::unique_ptr<Session> MongoEngine::NewSession() { return std::make_unique<MongoSession>(shared_from_this()); }

struct UriDeleter {
    void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using Uri = std::unique_ptr<mongoc_uri_t, UriDeleter>;

Result<Uri> ParseUri(const std::string& uri) {
    bson_error_t error;
    mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
    if (!parsed) return Error{error.message};
    return Uri(parsed);
}

// One dial with a 10-second limit: the server must answer a ping.
Status Dial(const std::string& uri) {
    auto parsed = ParseUri(uri);
    if (!parsed) return Error{parsed.error()};
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 10000);
    // A single server-selection attempt keeps the probe from retrying, unlike the pool, whose
    // selection limit is 60 seconds.
    mongoc_uri_set_option_as_bool(parsed->get(), MONGOC_URI_SERVERSELECTIONTRYONCE, true);
    mongoc_client_t* client = mongoc_client_new_from_uri(parsed->get());
    if (!client) return Error{"cannot create a MongoDB client"};
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_error_t error;
    // The ping runs on the admin database, and the probe's client is destroyed whatever the
    // result.
    const bool ok = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error);
    bson_destroy(ping);
    mongoc_client_destroy(client);
    if (!ok) return Error{error.message};
    return {};
}

}  // namespace

Result<std::shared_ptr<Engine>> OpenMongo(const std::string& uri) {
    static MongoInit init;
    // The probe runs first, so a server that cannot be reached is reported here and Initialize can
    // start retrying.
    if (auto dialled = Dial(uri); !dialled) return Error{dialled.error()};
    // The URI is parsed again because the probe's parsed copy carried its one-shot settings.
    auto parsed = ParseUri(uri);
    if (!parsed) return Error{parsed.error()};
    // Pool settings: 5 s per socket operation, 10 s to connect, 60 s to select a server, and at
    // most 32 clients.
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_SOCKETTIMEOUTMS, 5000);
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_CONNECTTIMEOUTMS, 10000);
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 60000);
    mongoc_uri_set_option_as_int32(parsed->get(), MONGOC_URI_MAXPOOLSIZE, 32);
    mongoc_client_pool_t* pool = mongoc_client_pool_new(parsed->get());
    if (!pool) return Error{"cannot create a MongoDB connection pool"};
    // The error API version is set before any client is popped; it decides the domain and code of
    // the errors that ErrorText inspects.
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    return std::shared_ptr<Engine>(std::make_shared<MongoEngine>(pool));
}

}  // namespace kor::db
