// A thin object layer over GStreamer for the task players: pipelines and
// elements as reference-owning handles, property setting, state changes,
// pulling samples out of an "appsink" and pushing bytes into an "appsrc".
// No main loop runs and no bus is watched: a stream's end shows as
// PullSample failing.
#pragma once

#include "common/result.h"
#include "gst/objects.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>

typedef struct _GstElement GstElement;

namespace kor::gst {

enum StateOptions { StateVoidPending = 0, StateNull = 1, StateReady = 2, StatePaused = 3, StatePlaying = 4 };
enum StateChangeReturn {
    StateChangeFailure = 0,
    StateChangeSuccess = 1,
    StateChangeAsync = 2,
    StateChangePreroll = 3,
};

inline constexpr std::uint64_t kClockTimeNone = ~std::uint64_t{0};

struct Sample {
    std::string Data;  // the buffer's bytes, copied
    std::uint64_t Duration = kClockTimeNone;
    std::uint64_t Pts = kClockTimeNone;
    std::uint64_t Dts = kClockTimeNone;
    std::uint64_t Offset = kClockTimeNone;
};

// Initialises GStreamer once and prints the two start-up lines. Call before any other use.
void Init();
// "[ GST ] program is linked against GStreamer 1.22.0 " for the linked library.
std::string VersionLine();

// One reference to a GStreamer element, released when the handle goes.
class Element {
public:
    Element() = default;
    explicit Element(GstElement* owned) : element_(owned) {}
    Element(const Element& other);
    Element(Element&& other) noexcept : element_(std::exchange(other.element_, nullptr)) {}
    Element& operator=(Element other) noexcept {
        std::swap(element_, other.element_);
        return *this;
    }
    ~Element();

    GstElement* get() const { return element_; }
    explicit operator bool() const { return element_ != nullptr; }

    // Links this element's source to the destination's sink; true when linked.
    bool Link(const Element& destination) const;
    std::string Name() const;

    // Property values: gboolean, gint (the low 32 bits), guint, gdouble, a string, an element.
    using Value = std::variant<bool, std::int64_t, std::uint32_t, double, std::string, Element>;
    void SetObject(const char* property, const Value& value) const;

    StateChangeReturn SetState(StateOptions state) const;

    // Blocks until the "appsink" has a sample; fails at the end of the
    // stream, once the sink stopped, or once its pipeline reported an error.
    Result<Sample> PullSample() const;
    // Hands a copy of the bytes to the "appsrc".
    Status PushBuffer(std::span<const std::uint8_t> bytes) const;

    // Offered for other pipelines; the player uses none of these.
    bool AddPad(const Pad& pad) const;
    void DumpDot(const std::string& fileName) const;  // into $GST_DEBUG_DUMP_DOT_DIR when it is set
    Status EndOfStream() const;                        // of an "appsrc"
    bool IsEOS() const;                                // of an "appsink"
    std::optional<Bus> GetBus() const;
    std::optional<Clock> GetClock() const;
    std::uint64_t GetClockBaseTime() const;
    std::optional<PadTemplate> GetPadTemplate(const std::string& name) const;
    std::optional<Pad> GetRequestPad(const std::string& name) const;
    std::optional<Pad> GetStaticPad(const std::string& name) const;
    bool Query(const gst::Query& query) const;
    std::optional<std::int64_t> QueryDuration(FormatOptions format) const;
    std::optional<std::int64_t> QueryPosition(FormatOptions format) const;
    bool Seek(double rate, FormatOptions format, SeekFlags flags, std::int64_t start, std::int64_t stop) const;
    bool SeekSimple(FormatOptions format, SeekFlags flags, std::int64_t position) const;
    bool SendEvent(Event event) const;
    // Calls back on the GStreamer thread that adds a pad, for as long as the element lives.
    void SetPadAddedCallback(std::function<void(Element, Pad)> callback) const;
    void VideoOverlayExpose() const;
    void VideoOverlayHandleEvents(bool handle) const;
    void VideoOverlaySetWindowHandle(std::uintptr_t handle) const;

private:
    GstElement* element_ = nullptr;
};

// An element seen as a bin: it holds other elements.
class Bin : public Element {
public:
    using Element::Element;
    // The bin takes its own reference; the caller's handle stays valid.
    void Add(const Element& element) const;
    std::optional<Element> GetByName(const std::string& name) const;
    void AddMany(std::initializer_list<Element> elements) const;
    bool Remove(const Element& element) const;
};

class Pipeline : public Bin {
public:
    using Bin::Bin;
    std::uint64_t GetDelay() const;
    std::uint64_t GetLatency() const;
    void SetLatency(std::uint64_t latencyNs) const;
};

// "" lets GStreamer choose the name. The pipeline runs on the real-time system clock.
Result<Pipeline> PipelineNew(const std::string& name);
Result<Pipeline> ParseLaunch(const std::string& description);
Result<Element> ElementFactoryMake(const std::string& factoryName, const std::string& name);

}  // namespace kor::gst
