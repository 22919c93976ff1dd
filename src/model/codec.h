// Reading and writing records in their two forms: the JSON form exchanged
// with the console and the stored form kept in the document store.
//
// A record lists its fields once, in order, with their JSON key, their stored
// key and where an empty value is left out; FieldsOf(const Record*) returns
// that list, and the templates below do the rest.
#pragma once

#include "common/result.h"
#include "common/object_id.h"

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kor::model {

namespace json = boost::json;
using kor::ObjectId;

enum class Form { Json, Store };

enum FieldFlags : unsigned {
    kKeepEmpty = 0,
    kJsonOmitEmpty = 1,
    kStoreOmitEmpty = 2,
    kOmitEmpty = kJsonOmitEmpty | kStoreOmitEmpty,
};

template <class Record, class T>
struct Field {
    T Record::*member;
    const char* json;   // nullptr: never written to or read from JSON
    const char* store;  // nullptr: never stored
    unsigned flags = kKeepEmpty;

    // The key in that form; empty when the field has none there.
    std::string_view Key(Form form) const {
        const char* key = form == Form::Json ? json : store;
        return key ? std::string_view(key) : std::string_view();
    }
    bool OmitEmpty(Form form) const { return flags & (form == Form::Json ? kJsonOmitEmpty : kStoreOmitEmpty); }
};

template <class Record, class T>
constexpr Field<Record, T> F(T Record::*member, const char* json, const char* store, unsigned flags = kKeepEmpty) {
    return {member, json, store, flags};
}

template <class T>
concept Record = requires { FieldsOf(static_cast<const T*>(nullptr)); };

// A list that was never filled is written as null; an empty one as [].
template <class T>
using List = std::optional<std::vector<T>>;

using Duration = std::chrono::nanoseconds;

namespace codec {

// Where a value sits in the record ("playlist[2].id"): a chain of
// references to the enclosing values, written out only when a failure is
// reported, so that reading and writing build no text on the way.
class Path {
public:
    Path() = default;  // the record itself
    Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key) {}
    Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), isIndex_(true) {}

    std::string Text() const;

private:
    const Path* parent_ = nullptr;
    std::string_view key_;
    std::size_t index_ = 0;
    bool isIndex_ = false;
};

struct Context {
    Form form;
    std::string error;  // the first failure, with the path of the value
    json::storage_ptr storage = {};  // where written values are allocated

    bool Fail(const Path& path, std::string_view what) {
        if (error.empty()) error = "cannot decode \"" + path.Text() + "\": " + std::string(what);
        return false;
    }
    void FailWrite(const Path& path, std::string_view what) {
        if (error.empty()) error = "cannot store \"" + path.Text() + "\": " + std::string(what);
    }
};

std::string_view KindName(const json::value& v);
bool KeyMatchesFolded(std::string_view key, std::string_view name);

// Emptiness, for fields that are left out when empty.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(std::int64_t v) { return v == 0; }
inline bool IsEmpty(std::uint64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const ObjectId& v) { return v.empty(); }
inline bool IsEmpty(Duration v) { return v.count() == 0; }
template <class T>
bool IsEmpty(const List<T>& v) { return !v || v->empty(); }
template <std::size_t N>
bool IsEmpty(const std::array<std::string, N>&) { return false; }
template <Record R>
bool IsEmpty(const R&) { return false; }

// Scalars.
json::value Encode(const std::string& v, Context&, const Path&);
json::value Encode(std::int64_t v, Context&, const Path&);
json::value Encode(std::uint64_t v, Context&, const Path&);
json::value Encode(double v, Context&, const Path&);
json::value Encode(bool v, Context&, const Path&);
json::value Encode(const ObjectId& v, Context&, const Path& path);
json::value Encode(Duration v, Context&, const Path&);

bool Decode(const json::value& in, std::string& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, std::int64_t& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, std::uint64_t& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, double& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, bool& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, ObjectId& out, Context& ctx, const Path& path);
bool Decode(const json::value& in, Duration& out, Context& ctx, const Path& path);

// Optional values: absent is written as null, and null reads as absent.
template <class T>
bool IsEmpty(const std::optional<T>& v) { return !v; }

template <class T>
json::value Encode(const std::optional<T>& v, Context& ctx, const Path& path) {
    if (!v) return json::value(nullptr, ctx.storage);
    return Encode(*v, ctx, path);
}

template <class T>
bool Decode(const json::value& in, std::optional<T>& out, Context& ctx, const Path& path) {
    if (in.is_null()) {
        out.reset();
        return true;
    }
    T value{};
    if (!Decode(in, value, ctx, path)) return false;
    out = std::move(value);
    return true;
}

// Any JSON value, carried through unchanged.
inline bool IsEmpty(const json::value& v) { return v.is_null(); }
inline json::value Encode(const json::value& v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
inline bool Decode(const json::value& in, json::value& out, Context&, const Path&) {
    out = in;
    return true;
}

// Lists and fixed arrays.
template <class T>
json::value Encode(const List<T>& v, Context& ctx, const Path& path) {
    if (!v) return json::value(nullptr, ctx.storage);
    json::array out(ctx.storage);
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i)
        out.push_back(Encode((*v)[i], ctx, Path(path, i)));
    return out;
}

template <class T>
bool Decode(const json::value& in, List<T>& out, Context& ctx, const Path& path) {
    if (in.is_null()) {
        out.reset();
        return true;
    }
    const json::array* items = in.if_array();
    if (!items) return ctx.Fail(path, "expected an array, got " + std::string(KindName(in)));
    std::vector<T> values(items->size());
    for (std::size_t i = 0; i < items->size(); ++i)
        if (!Decode((*items)[i], values[i], ctx, Path(path, i))) return false;
    out = std::move(values);
    return true;
}

// A fixed array is always written whole; a shorter input leaves the rest
// empty and a longer one has its extra elements ignored.
template <std::size_t N>
json::value Encode(const std::array<std::string, N>& v, Context& ctx, const Path&) {
    json::array out(ctx.storage);
    for (const auto& s : v) out.emplace_back(s);
    return out;
}

template <std::size_t N>
bool Decode(const json::value& in, std::array<std::string, N>& out, Context& ctx, const Path& path) {
    if (in.is_null()) return true;
    const json::array* items = in.if_array();
    if (!items) return ctx.Fail(path, "expected an array, got " + std::string(KindName(in)));
    std::array<std::string, N> values{};
    for (std::size_t i = 0; i < N && i < items->size(); ++i)
        if (!Decode((*items)[i], values[i], ctx, Path(path, i))) return false;
    out = std::move(values);
    return true;
}

// Records.
template <Record R>
json::value Encode(const R& record, Context& ctx, const Path& path) {
    json::object out(ctx.storage);
    out.reserve(std::tuple_size_v<decltype(FieldsOf(static_cast<const R*>(nullptr)))>);
    std::apply(
        [&](const auto&... field) {
            auto one = [&](const auto& f) {
                const std::string_view key = f.Key(ctx.form);
                if (key.empty()) return;
                const auto& value = record.*(f.member);
                if (f.OmitEmpty(ctx.form) && IsEmpty(value)) return;
                out.emplace(key, Encode(value, ctx, Path(path, key)));
            };
            (one(field), ...);
        },
        FieldsOf(static_cast<const R*>(nullptr)));
    return out;
}

// Reads the members of an object into the record. JSON keys match without
// regard to letter case (an exact match wins); stored keys match exactly.
// Unknown keys are ignored, and later keys overwrite earlier ones.
template <Record R>
bool Decode(const json::value& in, R& record, Context& ctx, const Path& path) {
    if (in.is_null()) return true;
    const json::object* members = in.if_object();
    if (!members) return ctx.Fail(path, "expected an object, got " + std::string(KindName(in)));
    static constexpr auto fields = FieldsOf(static_cast<const R*>(nullptr));
    for (const auto& member : *members) {
        const json::string_view key = member.key();
        const json::value& value = member.value();
        bool matched = false, ok = true;
        auto tryField = [&](const auto& f, bool folded) {
            const std::string_view name = f.Key(ctx.form);
            if (matched || name.empty()) return;
            const bool hit = folded ? KeyMatchesFolded(key, name) : key == name;
            if (!hit) return;
            matched = true;
            ok = Decode(value, record.*(f.member), ctx, Path(path, key));
        };
        std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
        if (ctx.form == Form::Json) std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
        if (!ok) return false;
    }
    return true;
}

}  // namespace codec

// The record as a JSON object, keys in field order, allocated from `storage`.
template <Record R>
json::object ToJson(const R& record, json::storage_ptr storage = {}) {
    codec::Context ctx{Form::Json, {}, std::move(storage)};
    return std::move(codec::Encode(record, ctx, codec::Path()).as_object());
}

// The record as a stored document; fails when a required object id is empty.
template <Record R>
Result<json::object> ToDocument(const R& record) {
    codec::Context ctx{Form::Store, {}};
    json::value doc = codec::Encode(record, ctx, codec::Path());
    if (!ctx.error.empty()) return Error{ctx.error};
    return std::move(doc.as_object());
}

template <Record R>
Result<R> DecodeAs(const json::value& in, Form form) {
    R record{};
    codec::Context ctx{form, {}};
    if (!codec::Decode(in, record, ctx, codec::Path())) return Error{ctx.error};
    return record;
}

// Parses a JSON text; an empty text is the error "EOF".
Result<json::value> ParseJson(std::string_view text);

template <Record R>
Result<R> FromJsonText(std::string_view text) {
    auto parsed = ParseJson(text);
    if (!parsed) return Error{parsed.error()};
    return DecodeAs<R>(*parsed, Form::Json);
}

template <Record R>
Result<R> FromDocument(const json::object& doc) { return DecodeAs<R>(doc, Form::Store); }

}  // namespace kor::model
