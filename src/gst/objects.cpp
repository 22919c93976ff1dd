/*
 * Wraps the GStreamer handles declared in gst/objects.h, so that each calls one GStreamer function
 * and converts its result. Strings that GStreamer allocates go through TakeString and come back as
 * copies. Message-returning bus calls go through Adopt, which maps a null result to an empty
 * optional. The detail unref functions are the deleters behind every shared handle, and a
 * Structure only borrows the structure of the caps or message it came from. Getters return an
 * empty optional when the field or object is absent instead of failing.
 */
#include "gst/objects.h"

#include <gst/gst.h>

namespace kor::gst {
namespace {

// Takes ownership of a g_malloc'd string, copies it and frees it; a null pointer yields "".
std::string TakeString(gchar* text) {
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
}

// The bus pop calls return null on timeout or an empty bus; a non-null message is a full
// reference, which the Message then owns.
std::optional<Message> Adopt(GstMessage* message) {
    if (!message) return std::nullopt;
    return Message(message);
}

}  // namespace

namespace detail {
// A shared_ptr calls its deleter even when it holds a null pointer, so both deleters check for
// null first.
void UnrefObject(void* object) {
    if (object) gst_object_unref(object);
}
// The mini-object cast covers GstCaps, GstMessage and GstQuery alike.
void UnrefMiniObject(void* object) {
    if (object) gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
}
}  // namespace detail

std::string Structure::GetName() const { return gst_structure_get_name(s_); }

// Gives an empty optional when the field is missing or holds another type; there is no conversion
// between types, so a field stored as a uint read through GetInt also comes back empty.
std::optional<bool> Structure::GetBool(const char* field) const {
    gboolean v;
    if (!gst_structure_get_boolean(s_, field, &v)) return std::nullopt;
    return v == TRUE;
}

std::optional<int> Structure::GetInt(const char* field) const {
    gint v;
    if (!gst_structure_get_int(s_, field, &v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> Structure::GetInt64(const char* field) const {
    gint64 v;
    if (!gst_structure_get_int64(s_, field, &v)) return std::nullopt;
    return v;
}

std::optional<unsigned> Structure::GetUint(const char* field) const {
    guint v;
    if (!gst_structure_get_uint(s_, field, &v)) return std::nullopt;
    return v;
}

// The returned text belongs to the structure, so it is copied before the structure can change.
std::optional<std::string> Structure::GetString(const char* field) const {
    const gchar* v = gst_structure_get_string(s_, field);
    if (!v) return std::nullopt;
    return std::string(v);
}

// g_object-style varargs read each value by the named GType, so every alternative is cast to the
// exact C type; the nullptr ends the list, and an existing field is replaced.
void Structure::SetValue(const char* field, const std::variant<bool, int, std::int64_t, unsigned, std::string>& value) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) gst_structure_set(s_, field, G_TYPE_BOOLEAN, gboolean(v), nullptr);
            else if constexpr (std::is_same_v<T, int>) gst_structure_set(s_, field, G_TYPE_INT, gint(v), nullptr);
            else if constexpr (std::is_same_v<T, std::int64_t>) gst_structure_set(s_, field, G_TYPE_INT64, gint64(v), nullptr);
            else if constexpr (std::is_same_v<T, unsigned>) gst_structure_set(s_, field, G_TYPE_UINT, guint(v), nullptr);
            else gst_structure_set(s_, field, G_TYPE_STRING, v.c_str(), nullptr);
        },
        value);
}

// gst_structure_to_string allocates, so TakeString frees it.
std::string Structure::ToString() const { return TakeString(gst_structure_to_string(s_)); }

// The range check turns an out-of-range index into an empty optional. The Structure borrows from
// these caps and is only valid while this handle or a copy of it lives.
std::optional<Structure> Caps::GetStructure(unsigned index) const {
    if (index >= gst_caps_get_size(caps_.get())) return std::nullopt;
    return Structure(gst_caps_get_structure(caps_.get(), index));
}

std::string Caps::String() const { return TakeString(gst_caps_to_string(caps_.get())); }

std::string Pad::Name() const { return TakeString(gst_pad_get_name(pad_.get())); }

// Empty until the pad has negotiated caps; otherwise a full reference owned by the new Caps.
std::optional<Caps> Pad::GetCurrentCaps() const {
    GstCaps* caps = gst_pad_get_current_caps(pad_.get());
    if (!caps) return std::nullopt;
    return Caps(caps);
}

// PadLinkReturn mirrors GstPadLinkReturn, so the cast is direct; for example, incompatible caps
// give -4, PadLinkNoformat.
PadLinkReturn Pad::Link(const Pad& sink) const { return static_cast<PadLinkReturn>(gst_pad_link(pad_.get(), sink.get())); }

bool Pad::Unlink(const Pad& sink) const { return gst_pad_unlink(pad_.get(), sink.get()) == TRUE; }

// int, unsigned and double already match gint, guint and gdouble and are passed as they are; bool
// is widened to gboolean.
void Pad::SetObject(const char* property, const std::variant<bool, int, unsigned, double, std::string>& value) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) g_object_set(pad_.get(), property, v.c_str(), nullptr);
            else if constexpr (std::is_same_v<T, bool>) g_object_set(pad_.get(), property, gboolean(v), nullptr);
            else g_object_set(pad_.get(), property, v, nullptr);
        },
        value);
}

MessageType Message::GetType() const { return static_cast<MessageType>(GST_MESSAGE_TYPE(message_.get())); }

std::string Message::GetName() const { return GST_MESSAGE_TYPE_NAME(message_.get()); }

// The structure belongs to the message; the Structure is a view that is valid only while the
// message lives.
std::optional<Structure> Message::GetStructure() const {
    const GstStructure* s = gst_message_get_structure(message_.get());
    if (!s) return std::nullopt;
    return Structure(const_cast<GstStructure*>(s));
}

// Meaningful only on a state-changed message; the pending state is not asked for. The ints are
// GstState values, so PAUSED to PLAYING gives {3, 4}, matching StateOptions.
std::pair<int, int> Message::ParseStateChanged() const {
    GstState before = GST_STATE_VOID_PENDING, after = GST_STATE_VOID_PENDING;
    gst_message_parse_state_changed(message_.get(), &before, &after, nullptr);
    return {before, after};
}

bool Bus::HavePending() const { return gst_bus_have_pending(bus_.get()) == TRUE; }
// Does not wait; an empty bus gives an empty optional.
std::optional<Message> Bus::Pop() const { return Adopt(gst_bus_pop(bus_.get())); }
std::optional<Message> Bus::PopTimed(std::uint64_t timeoutNs) const {
    return Adopt(gst_bus_timed_pop(bus_.get(), timeoutNs));
}
// GST_CLOCK_TIME_NONE makes it wait without limit. Messages of other types popped while waiting
// are discarded, not left on the bus.
std::optional<Message> Bus::Pull(MessageType types) const {
    return Adopt(gst_bus_timed_pop_filtered(bus_.get(), GST_CLOCK_TIME_NONE, static_cast<GstMessageType>(types)));
}
// Like Pull, but it gives up after timeoutNs nanoseconds, and it also discards the non-matching
// messages it pops.
std::optional<Message> Bus::TimedPopFiltered(std::uint64_t timeoutNs, MessageType types) const {
    return Adopt(gst_bus_timed_pop_filtered(bus_.get(), timeoutNs, static_cast<GstMessageType>(types)));
}

std::uint64_t Clock::GetClockTime() const { return gst_clock_get_time(clock_.get()); }

Query Query::NewSeeking(FormatOptions format) { return Query(gst_query_new_seeking(static_cast<GstFormat>(format))); }

// The -1 defaults stand until the query is answered, so the tuple means something only after
// Element::Query returned true.
std::tuple<FormatOptions, bool, std::int64_t, std::int64_t> Query::ParseSeeking() const {
    GstFormat format = GST_FORMAT_UNDEFINED;
    gboolean seekable = FALSE;
    gint64 start = -1, end = -1;
    gst_query_parse_seeking(query_.get(), &format, &seekable, &start, &end);
    return {static_cast<FormatOptions>(format), seekable == TRUE, start, end};
}

Event Event::Eos() { return Event(gst_event_new_eos()); }
// A released event has a null pointer, so only an event never handed on is unreferenced here.
Event::~Event() {
    if (event_) gst_event_unref(event_);
}

}  // namespace kor::gst
