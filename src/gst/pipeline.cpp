/*
 * Implements the pipeline.h layer: creating pipelines and elements, holding their references in
 * handles, and relaying property, state, pad, query, seek and overlay calls to GStreamer. Each
 * constructor path turns GStreamer's floating reference into the single reference a handle owns;
 * pipelines also have their clock switched to real time on the way in. Samples leave an appsink
 * through a polling loop that also watches the bus and the sink's state, so an error or a stop
 * ends the wait. Init must run first, and it runs gst_init exactly once.
 */
#include "gst/pipeline.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace kor::gst {
namespace {

// Pipelines keep time by the real-time clock, so that streams follow wall-clock time.
void UseRealTimeClock(GstElement* pipeline) {
    // gst_pipeline_get_clock returns a reference, which is dropped once the clock type has been
    // set.
    GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline));
    if (!clock) return;
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_REALTIME, nullptr);
    gst_object_unref(clock);
}

// ref_sink turns the floating reference the constructors return into the one reference the
// Pipeline handle owns.
Result<Pipeline> Adopt(GstElement* pipeline) {
    UseRealTimeClock(pipeline);
    return Pipeline(GST_ELEMENT(gst_object_ref_sink(pipeline)));
}

}  // namespace

std::string VersionLine() {
    guint major, minor, micro, nano;
    gst_version(&major, &minor, &micro, &nano);
    // A nano value of 1 marks a CVS build and 2 a prerelease; any other value leaves the suffix
    // empty, so 1.22.0 with nano 0 ends in a trailing space.
    const char* suffix = nano == 1 ? "(CVS)" : nano == 2 ? "(Prerelease)" : "";
    return fmt::format("[ GST ] program is linked against GStreamer {}.{}.{} {}", major, minor, micro, suffix);
}

void Init() {
    static std::once_flag done;
    // Repeated or concurrent calls run the body once, and later callers wait until the first call
    // has finished.
    std::call_once(done, [] {
        std::fputs("[ GSTREAMER ] shim init\n", stderr);
        gst_init(nullptr, nullptr);
        std::printf("%s\n", VersionLine().c_str());
        std::fflush(stdout);
    });
}

// Each copy holds its own reference, so the original and the copy are released independently.
Element::Element(const Element& other) : element_(other.element_) {
    if (element_) gst_object_ref(element_);
}

Element::~Element() {
    if (element_) gst_object_unref(element_);
}

bool Element::Link(const Element& destination) const {
    return gst_element_link(element_, destination.element_) == TRUE;
}

std::string Element::Name() const {
    gchar* name = gst_element_get_name(element_);
    std::string copy = name ? name : "";
    g_free(name);
    return copy;
}

// g_object_set reads varargs by the property's type, so each alternative is cast to that exact C
// type; an int64 keeps only its low 32 bits through the gint cast, and an Element passes its raw
// pointer for object properties.
void Element::SetObject(const char* property, const Value& value) const {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) g_object_set(element_, property, gboolean(v), nullptr);
            else if constexpr (std::is_same_v<T, std::int64_t>) g_object_set(element_, property, gint(v), nullptr);
            else if constexpr (std::is_same_v<T, std::uint32_t>) g_object_set(element_, property, guint(v), nullptr);
            else if constexpr (std::is_same_v<T, double>) g_object_set(element_, property, gdouble(v), nullptr);
            else if constexpr (std::is_same_v<T, std::string>) g_object_set(element_, property, v.c_str(), nullptr);
            else g_object_set(element_, property, v.get(), nullptr);
        },
        value);
}

StateChangeReturn Element::SetState(StateOptions state) const {
    return static_cast<StateChangeReturn>(gst_element_set_state(element_, static_cast<GstState>(state)));
}

namespace {

// Waits for the sink's next sample; nothing at the end of the stream, once
// the sink stopped, or once the pipeline reported an error (a missing or
// broken file), which would otherwise leave the sink waiting for ever.
GstSample* NextSample(GstElement* sink) {
    // The sink is polled in 100 ms steps instead of blocking, so each pass can notice an error or
    // a stop.
    constexpr GstClockTime kPoll = 100 * GST_MSECOND;
    // Inside a pipeline, the element's bus is the pipeline's bus; a sink outside any pipeline has
    // none, and then only EOS or a stop can end the wait.
    GstBus* bus = gst_element_get_bus(sink);
    GstSample* sample = nullptr;
    for (;;) {
        sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPoll);
        if (sample || gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
        GstState state = GST_STATE_VOID_PENDING;
        // A zero timeout reads the current state without waiting for a change that is still in
        // progress.
        gst_element_get_state(sink, &state, nullptr, 0);
        if (state == GST_STATE_NULL || state == GST_STATE_READY) break;
        if (bus) {
            // The error message is taken off the bus and dropped, so nothing else reading that bus
            // will see it. A missing file, for instance, ends the wait within about 100 ms of the
            // error.
            if (GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
                gst_message_unref(error);
                break;
            }
        }
    }
    if (bus) gst_object_unref(bus);
    return sample;
}

}  // namespace

// The bytes are copied while the buffer is mapped, and the buffer is unmapped before the sample
// holding it is released. Unset times and offsets arrive as all ones, which is kClockTimeNone.
Result<Sample> Element::PullSample() const {
    GstSample* sample = NextSample(element_);
    if (!sample) return Error{"could not pull a sample from appsink"};
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) {
        gst_sample_unref(sample);
        return Error{"could not pull a sample from appsink"};
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_sample_unref(sample);
        return Error{fmt::format("could not map gstBuffer {}", static_cast<const void*>(buffer))};
    }
    Sample out{.Data = std::string(reinterpret_cast<const char*>(map.data), map.size),
               .Duration = GST_BUFFER_DURATION(buffer),
               .Pts = GST_BUFFER_PTS(buffer),
               .Dts = GST_BUFFER_DTS(buffer),
               .Offset = GST_BUFFER_OFFSET(buffer)};
    gst_buffer_unmap(buffer, &map);
    gst_sample_unref(sample);
    return out;
}

// The bytes are copied, and the wrapped buffer frees the copy with g_free. The push takes the
// buffer whatever it returns, so the buffer is never released here.
Status Element::PushBuffer(std::span<const std::uint8_t> bytes) const {
    gpointer copy = g_memdup2(bytes.data(), bytes.size());
    GstBuffer* buffer = gst_buffer_new_wrapped(copy, bytes.size());
    if (gst_app_src_push_buffer(GST_APP_SRC(element_), buffer) != GST_FLOW_OK)
        return Error{"could not push buffer on appsrc element"};
    return {};
}

void Bin::Add(const Element& element) const {
    // gst_bin_add sinks a floating reference or takes a new one; our handle keeps its own.
    gst_object_ref(element.get());
    // When the add fails, for example because the element already has a parent, the reference
    // taken for the bin is given back.
    if (!gst_bin_add(GST_BIN(get()), element.get())) gst_object_unref(element.get());
}

std::optional<Element> Bin::GetByName(const std::string& name) const {
    // The search also looks inside nested bins, and a hit is a new reference that the Element then
    // owns.
    GstElement* found = gst_bin_get_by_name(GST_BIN(get()), name.c_str());
    if (!found) return std::nullopt;
    return Element(found);
}

Result<Pipeline> PipelineNew(const std::string& name) {
    GstElement* pipeline = gst_pipeline_new(name.empty() ? nullptr : name.c_str());
    if (!pipeline) return Error{"could not create a Gstreamer pipeline name " + name};
    return Adopt(pipeline);
}

Result<Pipeline> ParseLaunch(const std::string& description) {
    GError* error = nullptr;
    // gst_parse_launch can return a partly built element together with an error, so both are
    // checked.
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        g_error_free(error);
        // The partial result may be floating, so it is sunk and then unreferenced, which frees it.
        if (pipeline) gst_object_unref(gst_object_ref_sink(pipeline));
        return Error{"create pipeline error"};
    }
    // A description with a single element, such as "videotestsrc", yields that element instead of
    // a pipeline and is rejected here.
    if (!pipeline || !GST_IS_PIPELINE(pipeline)) {
        if (pipeline) gst_object_unref(gst_object_ref_sink(pipeline));
        return Error{"create pipeline error"};
    }
    return Adopt(pipeline);
}

Result<Element> ElementFactoryMake(const std::string& factoryName, const std::string& name) {
    GstElement* element = gst_element_factory_make(factoryName.c_str(), name.empty() ? nullptr : name.c_str());
    if (!element)
        return Error{fmt::format("could not create a GStreamer element factoryName {}, name {}", factoryName, name)};
    // Sinks the floating reference, so the Element owns it.
    return Element(GST_ELEMENT(gst_object_ref_sink(element)));
}

// The element takes the passed reference, so one is added first and the caller's Pad keeps its
// own.
bool Element::AddPad(const Pad& pad) const { return gst_element_add_pad(element_, GST_PAD(gst_object_ref(pad.get()))) == TRUE; }

void Element::DumpDot(const std::string& fileName) const {
    // The element must be a bin.
    GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(element_), GST_DEBUG_GRAPH_SHOW_ALL, fileName.c_str());
}

Status Element::EndOfStream() const {
    // The element must be an appsrc.
    if (gst_app_src_end_of_stream(GST_APP_SRC(element_)) != GST_FLOW_OK) return Error{"could not end the stream of appsrc"};
    return {};
}

// The element must be an appsink.
bool Element::IsEOS() const { return gst_app_sink_is_eos(GST_APP_SINK(element_)) == TRUE; }

std::optional<Bus> Element::GetBus() const {
    GstBus* bus = gst_element_get_bus(element_);
    if (!bus) return std::nullopt;
    return Bus(bus);
}

std::optional<Clock> Element::GetClock() const {
    // Empty while the element has no clock, typically before it has been set to PAUSED or PLAYING.
    GstClock* clock = gst_element_get_clock(element_);
    if (!clock) return std::nullopt;
    return Clock(clock);
}

std::uint64_t Element::GetClockBaseTime() const { return gst_element_get_base_time(element_); }

std::optional<PadTemplate> Element::GetPadTemplate(const std::string& name) const {
    // The template belongs to the element's class and is only borrowed, so a reference is added
    // for the PadTemplate.
    GstPadTemplate* found = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element_), name.c_str());
    if (!found) return std::nullopt;
    return PadTemplate(GST_PAD_TEMPLATE(gst_object_ref(found)));
}

std::optional<Pad> Element::GetRequestPad(const std::string& name) const {
    // Returns a full reference, which the Pad then owns.
    GstPad* pad = gst_element_request_pad_simple(element_, name.c_str());
    if (!pad) return std::nullopt;
    return Pad(pad);
}

std::optional<Pad> Element::GetStaticPad(const std::string& name) const {
    GstPad* pad = gst_element_get_static_pad(element_, name.c_str());
    if (!pad) return std::nullopt;
    return Pad(pad);
}

bool Element::Query(const gst::Query& query) const { return gst_element_query(element_, query.get()) == TRUE; }

std::optional<std::int64_t> Element::QueryDuration(FormatOptions format) const {
    gint64 duration = 0;
    // Fails, for example, while the pipeline has not yet prerolled and the duration is unknown.
    if (!gst_element_query_duration(element_, static_cast<GstFormat>(format), &duration)) return std::nullopt;
    return duration;
}

std::optional<std::int64_t> Element::QueryPosition(FormatOptions format) const {
    gint64 position = 0;
    if (!gst_element_query_position(element_, static_cast<GstFormat>(format), &position)) return std::nullopt;
    return position;
}

bool Element::Seek(double rate, FormatOptions format, SeekFlags flags, std::int64_t start, std::int64_t stop) const {
    // Both bounds use GST_SEEK_TYPE_SET, so start and stop are absolute positions in the given
    // format.
    return gst_element_seek(element_, rate, static_cast<GstFormat>(format), static_cast<GstSeekFlags>(flags),
                            GST_SEEK_TYPE_SET, start, GST_SEEK_TYPE_SET, stop) == TRUE;
}

bool Element::SeekSimple(FormatOptions format, SeekFlags flags, std::int64_t position) const {
    return gst_element_seek_simple(element_, static_cast<GstFormat>(format), static_cast<GstSeekFlags>(flags), position) ==
           TRUE;
}

// release hands the event's reference to gst_element_send_event, which consumes it, so the Event's
// destructor has nothing to free.
bool Element::SendEvent(Event event) const { return gst_element_send_event(element_, event.release()) == TRUE; }

namespace {

using PadAdded = std::function<void(Element, Pad)>;

// The signal's element and pad are only borrowed, so each gets its own reference before being
// wrapped; this runs on whichever thread adds the pad.
void OnPadAdded(GstElement* element, GstPad* pad, gpointer data) {
    (*static_cast<PadAdded*>(data))(Element(GST_ELEMENT(gst_object_ref(element))), Pad(GST_PAD(gst_object_ref(pad))));
}

// The destroy notify for the handler: it frees the heap copy of the callback when the handler is
// disconnected or the element is finalised.
void FreePadAdded(gpointer data, GClosure*) { delete static_cast<PadAdded*>(data); }

}  // namespace

void Element::SetPadAddedCallback(std::function<void(Element, Pad)> callback) const {
    std::printf("[ GST ] g_signal_connect called with signal %s\n", "pad-added");
    // Each call connects a further handler, so after two calls both callbacks run for every new
    // pad.
    g_signal_connect_data(element_, "pad-added", G_CALLBACK(OnPadAdded), new PadAdded(std::move(callback)),
                          FreePadAdded, GConnectFlags(0));
}

// This and the two overlay calls below need an element that implements GstVideoOverlay.
void Element::VideoOverlayExpose() const { gst_video_overlay_expose(GST_VIDEO_OVERLAY(element_)); }

void Element::VideoOverlayHandleEvents(bool handle) const {
    gst_video_overlay_handle_events(GST_VIDEO_OVERLAY(element_), handle ? TRUE : FALSE);
}

void Element::VideoOverlaySetWindowHandle(std::uintptr_t handle) const {
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(element_), handle);
}

void Bin::AddMany(std::initializer_list<Element> elements) const {
    // Each element goes through Add, so a failed add undoes its own reference and does not stop
    // the rest.
    for (const auto& element : elements) Add(element);
}

// The bin drops its own reference, and the caller's handle stays valid.
bool Bin::Remove(const Element& element) const { return gst_bin_remove(GST_BIN(get()), element.get()) == TRUE; }

// The values here and in the next two calls are in nanoseconds.
std::uint64_t Pipeline::GetDelay() const { return gst_pipeline_get_delay(GST_PIPELINE(get())); }
std::uint64_t Pipeline::GetLatency() const { return gst_pipeline_get_latency(GST_PIPELINE(get())); }
void Pipeline::SetLatency(std::uint64_t latencyNs) const { gst_pipeline_set_latency(GST_PIPELINE(get()), latencyNs); }

}  // namespace kor::gst
