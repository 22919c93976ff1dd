/*
 * Implements the non-template half of the record codec: the scalar Encode and Decode overloads
 * that the header's record, list and optional templates end in, plus the error path text,
 * case-folded key matching and the text parser. Each Decode failure goes through Context::Fail,
 * which keeps only the first message. Null keeps the current value for every scalar except object
 * ids, and the Form in the context decides how ids are written and whether whole-number doubles
 * are accepted.
 */
#include "model/codec.h"

#include <cmath>
#include <limits>

namespace kor::model::codec {

// Integer and floating kinds share one name, so messages never tell them apart; the final return
// covers a kind outside the switch.
std::string_view KindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "a boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "a number";
        case json::kind::string: return "a string";
        case json::kind::array: return "an array";
        case json::kind::object: return "an object";
    }
    return "a value";
}

// Builds the text from the root down: root, "playlist", index 2, "id" gives "", then "playlist",
// "playlist[2]" and "playlist[2].id"; an index directly under the root reads "[0]".
std::string Path::Text() const {
    if (!parent_) return "";
    std::string text = parent_->Text();
    if (isIndex_) return text + "[" + std::to_string(index_) + "]";
    if (!text.empty()) text += '.';
    return text.append(key_);
}

// Folds only ASCII A to Z, so "ListenPort" matches "listenport" while every other byte must be
// equal; keys of different length never match.
bool KeyMatchesFolded(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(key[i]) != lower(name[i])) return false;
    }
    return true;
}

json::value Encode(const std::string& v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
json::value Encode(std::int64_t v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
json::value Encode(std::uint64_t v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
json::value Encode(double v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
json::value Encode(bool v, Context& ctx, const Path&) { return json::value(v, ctx.storage); }
json::value Encode(Duration v, Context& ctx, const Path&) {
    return json::value(static_cast<std::int64_t>(v.count()), ctx.storage);
}

json::value Encode(const ObjectId& v, Context& ctx, const Path& path) {
    if (ctx.form == Form::Json) return json::value(v.Hex(), ctx.storage);
    if (v.empty()) {
        ctx.FailWrite(path, "empty object id");
        return json::value(nullptr, ctx.storage);
    }
    json::object id(ctx.storage);
    id.emplace("$oid", v.Hex());
    return id;
}

bool Decode(const json::value& in, std::string& out, Context& ctx, const Path& path) {
    if (in.is_null()) return true;
    const json::string* s = in.if_string();
    if (!s) return ctx.Fail(path, "expected a string, got " + std::string(KindName(in)));
    out.assign(s->data(), s->size());
    return true;
}

bool Decode(const json::value& in, std::int64_t& out, Context& ctx, const Path& path) {
    switch (in.kind()) {
        case json::kind::null: return true;
        case json::kind::int64: out = in.get_int64(); return true;
        // Boost.JSON stores an integer as int64 whenever it fits, so a uint64 value here lies
        // above the int64 range.
        case json::kind::uint64: return ctx.Fail(path, "number out of range");
        case json::kind::double_: {
            // Only stored documents may carry whole numbers as doubles.
            const double d = in.get_double();
            // In JSON form any double is refused, even 5.0. NaN fails the whole-number test and
            // infinities fail the range test; the bounds are -2^63, included, and 2^63, excluded,
            // so the cast is always defined.
            if (ctx.form == Form::Json || std::trunc(d) != d) return ctx.Fail(path, "expected an integer, got a fraction");
            if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) return ctx.Fail(path, "number out of range");
            out = static_cast<std::int64_t>(d);
            return true;
        }
        default: return ctx.Fail(path, "expected an integer, got " + std::string(KindName(in)));
    }
}

bool Decode(const json::value& in, std::uint64_t& out, Context& ctx, const Path& path) {
    switch (in.kind()) {
        case json::kind::null: return true;
        case json::kind::uint64: out = in.get_uint64(); return true;
        case json::kind::int64:
            if (in.get_int64() < 0) return ctx.Fail(path, "number out of range");
            out = static_cast<std::uint64_t>(in.get_int64());
            return true;
        case json::kind::double_: {
            const double d = in.get_double();
            if (ctx.form == Form::Json || std::trunc(d) != d) return ctx.Fail(path, "expected an integer, got a fraction");
            // 1.8446744073709552e19 is 2^64, the first double past the uint64 range.
            if (d < 0 || d >= 1.8446744073709552e19) return ctx.Fail(path, "number out of range");
            out = static_cast<std::uint64_t>(d);
            return true;
        }
        default: return ctx.Fail(path, "expected an integer, got " + std::string(KindName(in)));
    }
}

bool Decode(const json::value& in, double& out, Context& ctx, const Path& path) {
    if (in.is_null()) return true;
    if (!in.is_number()) return ctx.Fail(path, "expected a number, got " + std::string(KindName(in)));
    out = in.to_number<double>();
    return true;
}

bool Decode(const json::value& in, bool& out, Context& ctx, const Path& path) {
    if (in.is_null()) return true;
    if (!in.is_bool()) return ctx.Fail(path, "expected a boolean, got " + std::string(KindName(in)));
    out = in.get_bool();
    return true;
}

bool Decode(const json::value& in, Duration& out, Context& ctx, const Path& path) {
    // Starting from the current count keeps the duration unchanged on null; the value is a
    // nanosecond count under the int64 rules.
    std::int64_t count = out.count();
    if (!Decode(in, count, ctx, path)) return false;
    out = Duration(count);
    return true;
}

bool Decode(const json::value& in, ObjectId& out, Context& ctx, const Path& path) {
    // Unlike the other scalars, null clears the id instead of keeping it.
    if (in.is_null()) {
        out = ObjectId();
        return true;
    }
    const json::string* hex = nullptr;
    // In stored form the id must be an object with exactly one member, "$oid", holding a string,
    // so {"$oid": "...", "x": 1} is refused.
    if (ctx.form == Form::Json) {
        hex = in.if_string();
    } else if (const json::object* o = in.if_object(); o && o->size() == 1) {
        if (const json::value* v = o->if_contains("$oid")) hex = v->if_string();
    }
    if (!hex) return ctx.Fail(path, "expected an object id, got " + std::string(KindName(in)));
    // An empty string in JSON form reads as an empty id; in stored form an empty hex goes to
    // FromHex like any other.
    if (ctx.form == Form::Json && hex->empty()) {
        out = ObjectId();
        return true;
    }
    auto id = ObjectId::FromHex(std::string_view(hex->data(), hex->size()));
    if (!id) return ctx.Fail(path, "invalid object id \"" + std::string(hex->data(), hex->size()) + "\"");
    out = *id;
    return true;
}

}  // namespace kor::model::codec

namespace kor::model {

Result<json::value> ParseJson(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // Text that is empty or holds only spaces, tabs and line breaks gives "EOF" rather than a
    // parser message.
    if (i == text.size()) return Error{"EOF"};
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    if (ec) return Error{ec.message()};
    return value;
}

}  // namespace kor::model
