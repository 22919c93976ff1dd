/*
 * Evaluates a small subset of MongoDB's query language over Boost.JSON objects. Compile turns a
 * filter into shared Condition records; each one walks its dotted path with Collect and compares
 * values with Compare under MongoDB's cross-type order, and Matches needs every condition to hold.
 * Sort, Project, ApplySet, UpsertDocument and EnsureId reproduce the rest of the server's
 * behaviour for in-memory use, and RequiredIds lets a caller narrow a read to known ids before
 * matching.
 */
#include "db/query.h"

#include "common/object_id.h"

#include <algorithm>
#include <regex>
#include <string_view>

namespace kor::db::query {
namespace json = boost::json;

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
    std::vector<std::string_view> parts;
    // Each dot ends one part, so "a.b" gives "a" and "b"; when no dot remains, npos makes substr
    // run to the end. The views point into path, which must outlive them.
    for (std::size_t start = 0;;) {
        const std::size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// The values found at the path; arrays on the way are searched element by element.
void Collect(const json::value& value, const std::vector<std::string_view>& path, std::size_t depth,
             std::vector<const json::value*>& out);

void Collect(const json::object& object, const std::vector<std::string_view>& path, std::size_t depth,
             std::vector<const json::value*>& out) {
    // A missing member adds nothing, which Equals later reads as a null field.
    if (const json::value* member = object.if_contains(path[depth])) Collect(*member, path, depth + 1, out);
}

void Collect(const json::value& value, const std::vector<std::string_view>& path, std::size_t depth,
             std::vector<const json::value*>& out) {
    // Once every part is consumed, the value itself is reported, even an array, so Equals can look
    // inside it.
    if (depth == path.size()) {
        out.push_back(&value);
        return;
    }
    if (const json::object* o = value.if_object()) {
        Collect(*o, path, depth, out);
    } else if (const json::array* a = value.if_array()) {
        // Only object elements are descended: for path "tags.name", {"tags":[{"name":"x"},7]}
        // yields just "x".
        for (const json::value& element : *a)
            if (element.is_object()) Collect(element, path, depth, out);
    }
}

// MongoDB's order of types: null, numbers, strings, objects, arrays, booleans.
int TypeRank(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return 0;
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return 1;
        case json::kind::string: return 2;
        case json::kind::object: return 3;
        case json::kind::array: return 4;
        case json::kind::bool_: return 5;
    }
    return 6;
}

int Compare(const json::value& a, const json::value& b) {
    const int ra = TypeRank(a), rb = TypeRank(b);
    // Values of different kinds never compare by content: any number sorts below any string.
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (a.kind()) {
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: {
            // Two int64 values compare exactly; any other mix of numbers is converted to double
            // first, so 2 and 2.0 compare equal.
            if (a.is_int64() && b.is_int64()) return a.get_int64() < b.get_int64() ? -1 : a.get_int64() > b.get_int64();
            const double x = a.to_number<double>(), y = b.to_number<double>();
            return x < y ? -1 : x > y;
        }
        case json::kind::string: {
            const int c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
            return c < 0 ? -1 : c > 0;
        }
        case json::kind::bool_: return a.get_bool() == b.get_bool() ? 0 : (a.get_bool() ? 1 : -1);
        case json::kind::object: {
            const json::object &x = a.get_object(), &y = b.get_object();
            auto i = x.begin();
            auto j = y.begin();
            for (; i != x.end() && j != y.end(); ++i, ++j) {
                // Objects compare member by member in stored order, key first and then value, so
                // {"a":1,"b":2} sorts before {"b":2,"a":1}. With a common prefix, the shorter
                // object sorts first.
                if (const int c = std::string_view(i->key()).compare(j->key())) return c < 0 ? -1 : 1;
                if (const int c = Compare(i->value(), j->value())) return c;
            }
            return i == x.end() ? (j == y.end() ? 0 : -1) : 1;
        }
        case json::kind::array: {
            const json::array &x = a.get_array(), &y = b.get_array();
            for (std::size_t k = 0; k < x.size() && k < y.size(); ++k)
                if (const int c = Compare(x[k], y[k])) return c;
            return x.size() < y.size() ? -1 : x.size() > y.size();
        }
        default: return 0;
    }
}

bool IsOperatorObject(const json::value& v) {
    const json::object* o = v.if_object();
    // Only the first key is checked for '$'; an object carrying "$oid" is an extended-JSON id and
    // is compared as a plain value.
    return o && !o->empty() && o->begin()->key().starts_with('$') && !o->contains("$oid");
}

// Equality as MongoDB applies it: a field equals the value, or an array
// field holds it; a missing field equals null.
bool Equals(const std::vector<const json::value*>& found, const json::value& wanted) {
    // No value at the path matches only a wanted null, so {"x":null} also selects documents that
    // have no x.
    if (found.empty()) return wanted.is_null();
    for (const json::value* v : found) {
        if (Compare(*v, wanted) == 0) return true;
        // An array field also matches when one of its elements equals wanted, so {"tags":"a"}
        // finds {"tags":["a","b"]}.
        if (const json::array* a = v->if_array())
            for (const json::value& element : *a)
                if (Compare(element, wanted) == 0) return true;
    }
    return false;
}

}  // namespace

// One test on one path. path holds views into pathText, so a Condition must stay where it was
// built; Compile creates each one behind a shared_ptr and never copies it.
struct Matcher::Condition {
    enum class Op { Eq, Ne, In, Nin, Exists, Regex } op;
    std::vector<std::string_view> path;
    std::string pathText;
    json::value operand;
    std::regex pattern;

    bool Test(const Document& document) const {
        std::vector<const json::value*> found;
        Collect(document, path, 0, found);
        switch (op) {
            case Op::Eq: return Equals(found, operand);
            case Op::Ne: return !Equals(found, operand);
            case Op::In:
            case Op::Nin: {
                bool any = false;
                // In succeeds when any listed value equals the field under Equals, and Nin is its
                // negation, so a missing field passes Nin unless null is listed.
                for (const json::value& wanted : operand.get_array()) any = any || Equals(found, wanted);
                return op == Op::In ? any : !any;
            }
            // Only presence at the path counts, so a stored null still exists.
            case Op::Exists: return !found.empty() == operand.get_bool();
            case Op::Regex:
                for (const json::value* v : found) {
                    // Only string values are searched, and the pattern may match anywhere in them.
                    if (const json::string* s = v->if_string(); s && std::regex_search(s->begin(), s->end(), pattern))
                        return true;
                }
                return false;
        }
        return false;
    }
};

Result<Matcher> Matcher::Compile(const Document& filter) {
    Matcher matcher;
    // Top-level keys are ANDed: each adds its own conditions. An empty filter adds none, and
    // all_of over none is true, so it matches every document.
    for (const auto& [key, value] : filter) {
        // Top-level operators such as $or are refused outright.
        if (key.starts_with('$')) return Error{"unsupported query operator " + std::string(key)};
        auto add = [&](Condition::Op op, json::value operand) {
            auto c = std::make_shared<Condition>();
            c->op = op;
            c->pathText = std::string(key);
            c->path = SplitPath(c->pathText);
            c->operand = std::move(operand);
            return c;
        };
        if (!IsOperatorObject(value)) {
            matcher.conditions_.push_back(add(Condition::Op::Eq, value));
            continue;
        }
        const json::object& ops = value.get_object();
        for (const auto& [name, operand] : ops) {
            if (name == "$eq") {
                matcher.conditions_.push_back(add(Condition::Op::Eq, operand));
            } else if (name == "$ne") {
                matcher.conditions_.push_back(add(Condition::Op::Ne, operand));
            } else if (name == "$in" || name == "$nin") {
                if (!operand.is_array()) return Error{std::string(name) + " needs an array"};
                matcher.conditions_.push_back(add(name == "$in" ? Condition::Op::In : Condition::Op::Nin, operand));
            } else if (name == "$exists") {
                if (!operand.is_bool()) return Error{"$exists needs a boolean"};
                matcher.conditions_.push_back(add(Condition::Op::Exists, operand));
            } else if (name == "$regex") {
                if (!operand.is_string()) return Error{"$regex needs a string"};
                auto flags = std::regex::ECMAScript;
                // $options is read here from the same operator object, whatever its position; only
                // "" and "i" are accepted.
                if (const json::value* options = ops.if_contains("$options")) {
                    if (!options->is_string() || (*options != "" && *options != "i"))
                        return Error{"unsupported $options"};
                    if (*options == "i") flags |= std::regex::icase;
                }
                auto c = add(Condition::Op::Regex, operand);
                try {
                    // A bad pattern makes the regex constructor throw; that is caught and returned
                    // as an error instead of leaving Compile as an exception.
                    c->pattern = std::regex(operand.get_string().c_str(), flags);
                } catch (const std::regex_error& e) {
                    return Error{std::string("invalid $regex: ") + e.what()};
                }
                matcher.conditions_.push_back(std::move(c));
            } else if (name == "$options") {
                if (!ops.contains("$regex")) return Error{"$options needs $regex"};
            } else {
                return Error{"unsupported query operator " + std::string(name)};
            }
        }
    }
    return matcher;
}

bool Matcher::Matches(const Document& document) const {
    return std::all_of(conditions_.begin(), conditions_.end(),
                       [&](const auto& c) { return c->Test(document); });
}

std::optional<std::vector<const json::value*>> RequiredIds(const Document& filter) {
    // Only scalar or {"$oid": ...} ids count; operators, arrays and null leave the read
    // unnarrowed, and matching still filters the rows.
    auto plain = [](const json::value& id) { return !IsOperatorObject(id) && !id.is_array() && !id.is_null(); };
    const json::value* id = filter.if_contains("_id");
    if (!id) return std::nullopt;
    if (plain(*id)) return std::vector<const json::value*>{id};
    const json::object* operators = id->if_object();
    if (!operators || operators->size() != 1) return std::nullopt;
    const json::value* in = operators->if_contains("$in");
    if (!in || !in->is_array()) return std::nullopt;
    std::vector<const json::value*> ids;
    for (const json::value& one : in->get_array()) {
        if (!plain(one)) return std::nullopt;
        // The pointers refer into filter, which must outlive the returned vector. An empty $in
        // list gives an empty vector, so the caller reads no rows.
        ids.push_back(&one);
    }
    return ids;
}

void Sort(std::vector<Document>& documents, const std::vector<SortKey>& keys) {
    if (keys.empty()) return;
    std::vector<std::vector<std::string_view>> paths;
    for (const SortKey& key : keys) paths.push_back(SplitPath(key.field));
    // A document that lacks the sort field sorts as null, below every number and string; when a
    // path finds several values, the first one is used.
    static const json::value null;
    auto at = [](const Document& d, const std::vector<std::string_view>& path) -> const json::value& {
        std::vector<const json::value*> found;
        Collect(d, path, 0, found);
        return found.empty() ? null : *found.front();
    };
    // stable_sort keeps the incoming order among documents that are equal on every key.
    std::stable_sort(documents.begin(), documents.end(), [&](const Document& a, const Document& b) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const int c = Compare(at(a, paths[i]), at(b, paths[i]));
            // A negative direction flips the test: with c = -1 (a below b), a descending key does
            // not put a first.
            if (c != 0) return keys[i].direction < 0 ? c > 0 : c < 0;
        }
        return false;
    });
}

Document Project(const Document& document, const std::vector<std::string>& fields) {
    // Only top-level names are matched, "_id" is always kept, and the document's own member order
    // is preserved.
    if (fields.empty()) return document;
    Document out;
    for (const auto& [key, value] : document)
        if (key == "_id" || std::find(fields.begin(), fields.end(), std::string_view(key)) != fields.end())
            out.emplace(key, value);
    return out;
}

void ApplySet(Document& document, const Document& set) {
    for (const auto& [path, value] : set) {
        const auto parts = SplitPath(path);
        Document* target = &document;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            // A missing or non-object step becomes an empty object: setting "a.b" to 1 on {"a":5}
            // gives {"a":{"b":1}}.
            json::value& next = (*target)[parts[i]];
            if (!next.is_object()) next = json::object();
            target = &next.get_object();
        }
        (*target)[parts.back()] = value;
    }
}

Document UpsertDocument(const Document& filter, const Document& set) {
    Document document;
    // Dotted keys, '$' keys and operator values are left out, so {"name":"x","n":{"$in":[1]}}
    // contributes only name; set then overrides fields with the same name.
    for (const auto& [key, value] : filter)
        if (!key.starts_with('$') && key.find('.') == std::string_view::npos && !IsOperatorObject(value))
            document.emplace(key, value);
    ApplySet(document, set);
    EnsureId(document);
    return document;
}

void EnsureId(Document& document) {
    if (document.contains("_id")) return;
    Document withId;
    withId.reserve(document.size() + 1);
    // The new id is written as extended JSON {"$oid": hex}, which the MongoDB engine stores as a
    // typed id, and rebuilding the object puts it first.
    withId.emplace("_id", json::object{{"$oid", ObjectId::New().Hex()}});
    for (auto& [key, value] : document) withId.emplace(key, std::move(value));
    document = std::move(withId);
}

}  // namespace kor::db::query
