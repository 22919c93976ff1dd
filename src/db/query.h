// Evaluation of filters, sorts, projections and "$set" updates on documents
// held in memory, for the engines that do not do it themselves. Both engines
// check filters here first, so they accept and refuse the same queries.
#pragma once

#include "common/result.h"
#include "db/store.h"

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace kor::db::query {

class Matcher {
public:
    // Refuses filters that use anything beyond the supported subset.
    static Result<Matcher> Compile(const Document& filter);
    bool Matches(const Document& document) const;

    struct Condition;

private:
    std::vector<std::shared_ptr<const Condition>> conditions_;
};

// The "_id" values the filter limits a match to, by plain equality or $in;
// nothing when a document of any id may match.
std::optional<std::vector<const boost::json::value*>> RequiredIds(const Document& filter);

void Sort(std::vector<Document>& documents, const std::vector<SortKey>& keys);
Document Project(const Document& document, const std::vector<std::string>& fields);
// Sets each (possibly dotted) path of `set` in the document.
void ApplySet(Document& document, const Document& set);
// The document an upsert inserts: the filter's plain equality fields, then the set fields.
Document UpsertDocument(const Document& filter, const Document& set);
// Puts a new object id first in the document when it has no "_id".
void EnsureId(Document& document);

}  // namespace kor::db::query
