// Handles of the GStreamer objects that elements hand out: pads, caps,
// structures, buses, messages, clocks, queries and events. Each owns one
// reference (a Structure is a view into the caps or message it came from).
// The player needs none of them; they are offered for other pipelines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

// Opaque forward declarations under GStreamer's own tag names keep gst.h out of this header while
// naming the same types.
typedef struct _GstPad GstPad;
typedef struct _GstPadTemplate GstPadTemplate;
typedef struct _GstCaps GstCaps;
typedef struct _GstStructure GstStructure;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;
typedef struct _GstClock GstClock;
typedef struct _GstQuery GstQuery;
typedef struct _GstEvent GstEvent;

namespace kor::gst {

// GStreamer's own values.
enum FormatOptions { FormatUndefined = 0, FormatDefault = 1, FormatBytes = 2, FormatTime = 3, FormatBuffers = 4, FormatPercent = 5 };
// The bits match GstSeekFlags, so combinations cast straight through; for example, Flush|KeyUnit
// is 5.
enum SeekFlags : unsigned { SeekFlagNone = 0, SeekFlagFlush = 1 << 0, SeekFlagAccurate = 1 << 1, SeekFlagKeyUnit = 1 << 2 };
enum PadLinkReturn { PadLinkOk = 0, PadLinkWrongHierarchy = -1, PadLinkWasLinked = -2, PadLinkWrongDirection = -3,
                     PadLinkNoformat = -4, PadLinkNosched = -5, PadLinkRefused = -6 };
enum PadDirection { PadUnknown = 0, PadSrc = 1, PadSink = 2 };
// The bits match GstMessageType, so they combine into filters: Eos|Error is 3, and MessageAny sets
// every bit.
enum MessageType : unsigned { MessageUnknown = 0, MessageEos = 1 << 0, MessageError = 1 << 1, MessageWarning = 1 << 2,
                              MessageInfo = 1 << 3, MessageStateChanged = 1 << 6, MessageAny = ~0u };

namespace detail {
void UnrefObject(void* object);
void UnrefMiniObject(void* object);
// Binding the release function as a template argument keeps the deleter stateless.
template <class T, void (*Release)(void*)>
struct Releaser {
    void operator()(T* p) const { Release(p); }
};
// Copies of a handle share one GStreamer reference, and the last copy to go releases it.
template <class T>
using Object = std::shared_ptr<T>;
// Adopts a reference the caller already owns and adds none of its own.
template <class T>
Object<T> AdoptObject(T* p) { return Object<T>(p, Releaser<T, UnrefObject>{}); }
template <class T>
Object<T> AdoptMiniObject(T* p) { return Object<T>(p, Releaser<T, UnrefMiniObject>{}); }
}  // namespace detail

// A non-owning view: nothing keeps the underlying structure alive, and copying or destroying a
// Structure has no effect on it.
class Structure {
public:
    explicit Structure(GstStructure* borrowed) : s_(borrowed) {}
    std::string GetName() const;
    std::optional<bool> GetBool(const char* field) const;
    std::optional<int> GetInt(const char* field) const;
    std::optional<std::int64_t> GetInt64(const char* field) const;
    std::optional<unsigned> GetUint(const char* field) const;
    std::optional<std::string> GetString(const char* field) const;
    void SetValue(const char* field, const std::variant<bool, int, std::int64_t, unsigned, std::string>& value) const;
    std::string ToString() const;
    GstStructure* get() const { return s_; }

private:
    GstStructure* s_;
};

class Caps {
public:
    // Takes over the caller's reference, so a borrowed caps pointer must be referenced before it
    // is passed in.
    explicit Caps(GstCaps* owned) : caps_(detail::AdoptMiniObject(owned)) {}
    std::optional<Structure> GetStructure(unsigned index) const;
    std::string String() const;
    std::string ToString() const { return String(); }
    GstCaps* get() const { return caps_.get(); }

private:
    detail::Object<GstCaps> caps_;
};

class Pad {
public:
    // Takes over the caller's reference to the pad.
    explicit Pad(GstPad* owned) : pad_(detail::AdoptObject(owned)) {}
    std::string Name() const;
    std::optional<Caps> GetCurrentCaps() const;
    PadLinkReturn Link(const Pad& sink) const;
    bool Unlink(const Pad& sink) const;
    // Always false.
    bool IsEOS() const { return false; }
    bool IsLinked() const { return false; }
    void SetObject(const char* property, const std::variant<bool, int, unsigned, double, std::string>& value) const;
    GstPad* get() const { return pad_.get(); }

private:
    detail::Object<GstPad> pad_;
};

class PadTemplate {
public:
    // Takes over one reference; Element::GetPadTemplate adds it first because class templates are
    // borrowed.
    explicit PadTemplate(GstPadTemplate* owned) : template_(detail::AdoptObject(owned)) {}
    GstPadTemplate* get() const { return template_.get(); }

private:
    detail::Object<GstPadTemplate> template_;
};

class Message {
public:
    // Takes over the caller's reference to the message.
    explicit Message(GstMessage* owned) : message_(detail::AdoptMiniObject(owned)) {}
    MessageType GetType() const;
    std::string GetName() const;
    std::optional<Structure> GetStructure() const;
    // Old and new state of a state-changed message.
    std::pair<int, int> ParseStateChanged() const;
    GstMessage* get() const { return message_.get(); }

private:
    detail::Object<GstMessage> message_;
};

class Bus {
public:
    // Takes over one reference, such as the full one gst_element_get_bus returns.
    explicit Bus(GstBus* owned) : bus_(detail::AdoptObject(owned)) {}
    bool HavePending() const;
    std::optional<Message> Pop() const;
    std::optional<Message> PopTimed(std::uint64_t timeoutNs) const;
    std::optional<Message> Pull(MessageType types) const;  // waits for one of these types
    std::optional<Message> TimedPopFiltered(std::uint64_t timeoutNs, MessageType types) const;

private:
    detail::Object<GstBus> bus_;
};

class Clock {
public:
    // Takes over the caller's reference to the clock.
    explicit Clock(GstClock* owned) : clock_(detail::AdoptObject(owned)) {}
    std::uint64_t GetClockTime() const;

private:
    detail::Object<GstClock> clock_;
};

class Query {
public:
    // Takes over the caller's reference to the query.
    explicit Query(GstQuery* owned) : query_(detail::AdoptMiniObject(owned)) {}
    static Query NewSeeking(FormatOptions format);
    // Format, whether seekable, start and end.
    std::tuple<FormatOptions, bool, std::int64_t, std::int64_t> ParseSeeking() const;
    GstQuery* get() const { return query_.get(); }

private:
    detail::Object<GstQuery> query_;
};

// An event given to SendEvent, which takes it.
class Event {
public:
    static Event Eos();
    explicit Event(GstEvent* owned) : event_(owned) {}
    // Hands the reference to the caller and leaves this Event empty, so its destructor does
    // nothing.
    GstEvent* release() { return std::exchange(event_, nullptr); }
    ~Event();
    // The source is left empty, so only the new Event unreferences the event.
    Event(Event&& other) noexcept : event_(other.release()) {}
    Event& operator=(Event&&) = delete;

private:
    GstEvent* event_;
};

}  // namespace kor::gst
