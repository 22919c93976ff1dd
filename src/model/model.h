// The record module's own operations: the user indexes ensured at start-up
// and the media reads and writes that several services share.
#pragma once

#include "common/result.h"
#include "db/store.h"
#include "model/records.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kor::model {

// Where media files are kept ("media-dir"); paths in Media records are
// relative to it. The root always ends with "/".
void SetMediaRoot(std::string root);
std::string MediaRoot();

// Ensures the unique sparse indexes of the user collection on "alias",
// "phone", "ic" and "num", in that order; the first failure is logged and
// returned, and the later keys are not attempted.
Status Init();

// Every record of the collection that matches, decoded, in the store's order;
// one that does not decode fails the whole read.
template <Record R>
Result<std::vector<R>> FindRecords(std::string_view collection, const db::Document& filter,
                                   const db::FindOptions& options = {}) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto documents = (*session)->Find(collection, filter, options);
    if (!documents) return Error{documents.error()};
    std::vector<R> records;
    records.reserve(documents->size());
    for (const auto& document : *documents) {
        auto record = FromDocument<R>(document);
        if (!record) return Error{record.error()};
        records.push_back(std::move(*record));
    }
    return records;
}

// The first record of the collection that matches; "not found" when none does.
template <Record R>
Result<R> FindRecord(std::string_view collection, const db::Document& filter) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto found = (*session)->FindOne(collection, filter);
    if (!found) return Error{found.error()};
    return FromDocument<R>(*found);
}

// Inserts the record in its stored form; an empty id is assigned by the store.
template <Record R>
Status InsertRecord(std::string_view collection, const R& record) {
    auto session = db::GetSession();
    if (!session) return Error{session.error()};
    auto document = ToDocument(record);
    if (!document) return Error{document.error()};
    return (*session)->Insert(collection, std::move(*document));
}

// Sets the fields on the first match (or on every match); a single record
// that does not exist is "not found".
Status SetFields(std::string_view collection, const db::Document& filter, const db::Document& fields, bool many);
// Removes every match.
Status RemoveRecords(std::string_view collection, const db::Document& filter);

// The ids in their stored form ({"$oid": "<hex>"}), in order.
json::array StoredIds(const std::vector<ObjectId>& ids);

// Filters on the record id: this one, or any of these.
db::Document IdIs(const ObjectId& id);
db::Document IdIn(const std::vector<ObjectId>& ids);

// Inserts the record as it is; an empty id is assigned by the store.
Status CreateMedia(const Media& media);
// The record with this id, or nothing when there is none.
Result<std::optional<Media>> GetMediaById(const ObjectId& id);
// Whether the user has a top-level folder (a record it owns with an empty "pid").
Result<bool> IsUserDirExisted(const std::string& alias);

}  // namespace kor::model
