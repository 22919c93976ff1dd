// The GStreamer layer with real pipelines on a generated MP3 file.
#include "gst/pipeline.h"
#include "support/process.h"
#include "support/stderr_to_file.h"
#include "support/temp_dir.h"

#include <gst/gst.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kor::gst {
namespace {

using namespace std::chrono_literals;

// All tests in the suite share one temp dir and one generated MP3, created once in SetUpTestSuite
// and kept in static pointers.
class Gst : public testing::Test {
protected:
    // Init runs while stderr is redirected to a file, so its log line can be awaited. ffmpeg then
    // writes a 2 s 440 Hz sine at 44100 Hz and 128 kbit/s, which is about 32000 bytes.
    static void SetUpTestSuite() {
        test::StderrToFile log;
        Init();
        EXPECT_TRUE(log.WaitFor("[ GSTREAMER ] shim init\n", 1s));
        dir_ = new test::TempDir();
        mp3_ = new std::string((*dir_ / "tone.mp3").string());
        test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                                   "-ar", "44100", "-b:a", "128k", *mp3_});
        ASSERT_TRUE(ffmpeg.Wait(60s)) << "ffmpeg did not finish";
        // Going by the 32000-byte estimate, anything over 10000 bytes means ffmpeg wrote real
        // audio; if not, its stderr is shown.
        ASSERT_TRUE(std::filesystem::file_size(*mp3_) > 10000) << ffmpeg.Stderr();
    }

    // Builds filesrc, mpegaudioparse, rtpmpapay and appsink in a line. The ends are named src and
    // sink so tests can find them with GetByName. Only the location is set here, and filesrc opens
    // the file on a state change, which is why a bad path shows up only when the state is set.
    static Pipeline Mp3ToRtp(const std::string& location) {
        auto pipeline = PipelineNew("");
        EXPECT_TRUE(pipeline);
        Element source = *ElementFactoryMake("filesrc", "src");
        Element parse = *ElementFactoryMake("mpegaudioparse", "");
        Element pay = *ElementFactoryMake("rtpmpapay", "");
        Element sink = *ElementFactoryMake("appsink", "sink");
        source.SetObject("location", location);
        for (const Element* e : {&source, &parse, &pay, &sink}) pipeline->Add(*e);
        EXPECT_TRUE(source.Link(parse) && parse.Link(pay) && pay.Link(sink));
        return *pipeline;
    }

    static test::TempDir* dir_;
    static std::string* mp3_;
};

test::TempDir* Gst::dir_ = nullptr;
std::string* Gst::mp3_ = nullptr;

TEST_F(Gst, TheVersionLineNamesTheLinkedLibrary) {
    // The expected line ends in a space and uses the compile-time GStreamer version macros.
    EXPECT_EQ(VersionLine(), fmt::format("[ GST ] program is linked against GStreamer {}.{}.{} ", GST_VERSION_MAJOR,
                                         GST_VERSION_MINOR, GST_VERSION_MICRO));
}

// Pulls until PullSample fails, which at end of stream must give the fixed appsink error text
// rather than block.
TEST_F(Gst, PullsEveryRtpPacketUntilTheEndOfTheStream) {
    Pipeline pipeline = Mp3ToRtp(*mp3_);
    auto sink = pipeline.GetByName("sink");
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->Name(), "sink");
    EXPECT_FALSE(pipeline.GetByName("nobody"));
    ASSERT_NE(pipeline.SetState(StatePlaying), StateChangeFailure);

    int packets = 0;
    std::uint64_t lastPts = 0;
    for (;;) {
        auto sample = sink->PullSample();
        if (!sample) {
            EXPECT_EQ(sample.error(), "could not pull a sample from appsink");
            break;
        }
        ASSERT_GE(sample->Data.size(), 16u);
        // Per the RTP header, the top two bits of byte 0 are the version (2) and the low seven
        // bits of byte 1 are the payload type; 14 is the static type for MPEG audio.
        EXPECT_EQ(static_cast<unsigned char>(sample->Data[0]) >> 6, 2) << "RTP version 2";
        EXPECT_EQ(sample->Data[1] & 0x7F, 14) << "MPEG audio";
        EXPECT_NE(sample->Pts, kClockTimeNone);
        // Timestamps must be set on every packet and must never go backwards.
        EXPECT_GE(sample->Pts, lastPts);
        lastPts = sample->Pts;
        ++packets;
    }
    // 2 s at 128 kbit/s: about 77 frames of 418 bytes, three to a 1400-byte packet.
    EXPECT_GT(packets, 20);
    EXPECT_EQ(pipeline.SetState(StateNull), StateChangeSuccess);
    // Once the pipeline is in NULL, a pull returns at once with an error instead of waiting.
    EXPECT_FALSE(sink->PullSample()) << "a stopped sink has nothing";
}

// The move to PLAYING fails because filesrc cannot open the path, yet NULL still succeeds and the
// pull ends with the usual error.
TEST_F(Gst, AMissingFileFailsTheStateChangeAndAStoppedSinkEndsThePull) {
    Pipeline pipeline = Mp3ToRtp((*dir_ / "missing.mp3").string());
    auto sink = pipeline.GetByName("sink");
    EXPECT_EQ(pipeline.SetState(StatePlaying), StateChangeFailure);
    EXPECT_EQ(pipeline.SetState(StateNull), StateChangeSuccess);
    auto sample = sink->PullSample();
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error(), "could not pull a sample from appsink");
}

TEST_F(Gst, AFileThatIsNotMp3EndsThePullInsteadOfHangingIt) {
    const std::string notMp3 = dir_->Write("text.mp3", std::string(20000, 'x')).string();
    const std::string folder = dir_->path().string();
    // Non-MP3 bytes, a directory and a missing path must each end the pull with the same error.
    // The SetState results are not checked because only how the pull ends matters here.
    for (const std::string& location : {notMp3, folder, (*dir_ / "missing.mp3").string()}) {
        SCOPED_TRACE(location);
        Pipeline pipeline = Mp3ToRtp(location);
        auto sink = pipeline.GetByName("sink");
        pipeline.SetState(StatePlaying);
        auto sample = sink->PullSample();
        ASSERT_FALSE(sample);
        EXPECT_EQ(sample.error(), "could not pull a sample from appsink");
        pipeline.SetState(StateNull);
    }
}

TEST_F(Gst, PushedBytesComeOutOfTheAppsrcUnchanged) {
    auto pipeline = ParseLaunch("appsrc name=in ! appsink name=out");
    ASSERT_TRUE(pipeline) << pipeline.error();
    auto in = pipeline->GetByName("in"), out = pipeline->GetByName("out");
    ASSERT_TRUE(in && out);
    ASSERT_NE(pipeline->SetState(StatePlaying), StateChangeFailure);
    // Data is compared as a std::string, so a byte above 0x7F such as 0xD5 must come through
    // unchanged.
    const std::uint8_t bytes[] = {1, 2, 3, 0xD5};
    ASSERT_TRUE(in->PushBuffer(bytes));
    auto sample = out->PullSample();
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample->Data, std::string("\x01\x02\x03\xD5", 4));
    pipeline->SetState(StateNull);
    // After NULL, a push is refused with its own error text.
    auto refused = in->PushBuffer(bytes);
    ASSERT_FALSE(refused) << "a stopped appsrc takes nothing";
    EXPECT_EQ(refused.error(), "could not push buffer on appsrc element");
}

TEST_F(Gst, CreationErrorsNameWhatFailed) {
    auto element = ElementFactoryMake("nosuchfactory", "mine");
    ASSERT_FALSE(element);
    // The error names both the factory and the requested element name.
    EXPECT_EQ(element.error(), "could not create a GStreamer element factoryName nosuchfactory, name mine");
    // An unknown element, an empty link and a lone element all give the same generic pipeline
    // error.
    for (const char* bad : {"nosuchfactory ! fakesink", "fakesrc ! ! fakesink", "fakesrc"}) {
        auto pipeline = ParseLaunch(bad);
        ASSERT_FALSE(pipeline) << bad;
        EXPECT_EQ(pipeline.error(), "create pipeline error");
    }
}

TEST_F(Gst, SetObjectSetsEachKindOfProperty) {
    // Each SetObject call is read back through GObject directly. The string property comes back as
    // a new copy that g_free releases.
    Element source = *ElementFactoryMake("filesrc", "");
    source.SetObject("location", std::string("/tmp/x.mp3"));
    gchar* location = nullptr;
    g_object_get(source.get(), "location", &location, nullptr);
    EXPECT_STREQ(location, "/tmp/x.mp3");
    g_free(location);

    Element sink = *ElementFactoryMake("appsink", "");
    sink.SetObject("sync", false);
    // The std::uint32_t value matches the guint type of max-buffers.
    sink.SetObject("max-buffers", std::uint32_t{7});
    gboolean sync = TRUE;
    guint maxBuffers = 0;
    g_object_get(sink.get(), "sync", &sync, "max-buffers", &maxBuffers, nullptr);
    EXPECT_FALSE(sync);
    EXPECT_EQ(maxBuffers, 7u);

    Element volume = *ElementFactoryMake("volume", "");
    volume.SetObject("volume", 0.25);
    gdouble level = 0;
    g_object_get(volume.get(), "volume", &level, nullptr);
    EXPECT_DOUBLE_EQ(level, 0.25);
}

TEST_F(Gst, TheOfferedOperationsReachGStreamer) {
    // Bus, duration and position, pads and caps on a paused MP3 pipeline.
    Pipeline pipeline = Mp3ToRtp(*mp3_);
    ASSERT_NE(pipeline.SetState(StatePaused), StateChangeFailure);
    auto bus = pipeline.GetBus();
    ASSERT_TRUE(bus);
    // After the request for PAUSED, the first state-change or error message within 5 s must be a
    // state change; later messages are drained in steps of 100 ms.
    auto changed = bus->TimedPopFiltered(5 * GST_SECOND, MessageType(MessageStateChanged | MessageError));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->GetType(), MessageStateChanged);
    EXPECT_EQ(changed->GetName(), "state-changed");
    while (bus->PopTimed(GST_SECOND / 10)) {
    }
    auto duration = pipeline.QueryDuration(FormatTime);
    ASSERT_TRUE(duration);
    // Duration is in nanoseconds and must be 2 s within 0.1 s; the paused position must be 0, and
    // value_or(-1) shows a failed query as -1.
    EXPECT_NEAR(static_cast<double>(*duration) / 1e9, 2.0, 0.1);
    EXPECT_EQ(pipeline.QueryPosition(FormatTime).value_or(-1), 0);
    auto seeking = Query::NewSeeking(FormatTime);
    EXPECT_TRUE(pipeline.Query(seeking));
    EXPECT_EQ(std::get<0>(seeking.ParseSeeking()), FormatTime);
    // Flushing seek to 1 s, snapped to a key unit.
    EXPECT_TRUE(pipeline.SeekSimple(FormatTime, SeekFlags(SeekFlagFlush | SeekFlagKeyUnit), GST_SECOND));

    auto sink = pipeline.GetByName("sink");
    ASSERT_TRUE(sink);
    auto pad = sink->GetStaticPad("sink");
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->Name(), "sink");
    EXPECT_FALSE(sink->GetStaticPad("nothing"));
    auto caps = pad->GetCurrentCaps();
    ASSERT_TRUE(caps);
    auto structure = caps->GetStructure(0);
    ASSERT_TRUE(structure);
    EXPECT_EQ(structure->GetName(), "application/x-rtp");
    // RTP caps for MPA audio use the standard 90000 Hz clock rate.
    EXPECT_EQ(structure->GetInt("clock-rate").value_or(0), 90000);
    EXPECT_FALSE(structure->GetString("nothing"));
    EXPECT_NE(caps->String().find("MPA"), std::string::npos) << caps->String();
    pipeline.SetState(StateNull);

    // An end of stream sent through appsrc reaches the appsink.
    auto live = ParseLaunch("appsrc name=in ! appsink name=out");
    ASSERT_TRUE(live);
    auto in = live->GetByName("in"), out = live->GetByName("out");
    live->SetState(StatePlaying);
    // An end of stream pushed in gives no sample at the sink, and the sink then reports EOS.
    ASSERT_TRUE(in->EndOfStream());
    EXPECT_FALSE(out->PullSample());
    EXPECT_TRUE(out->IsEOS());
    live->SetState(StateNull);

    // Bins, request pads and the pad-added callback.
    auto bin = PipelineNew("");
    Element a = *ElementFactoryMake("fakesrc", "a"), tee = *ElementFactoryMake("tee", "t");
    bin->AddMany({a, tee});
    EXPECT_TRUE(bin->GetByName("a"));
    // Once an element is removed from the bin, looking it up by name finds nothing.
    EXPECT_TRUE(bin->Remove(a));
    EXPECT_FALSE(bin->GetByName("a"));
    // tee has a src_%u request-pad template, so asking for a pad by that template name must
    // succeed.
    auto branch = tee.GetRequestPad("src_%u");
    ASSERT_TRUE(branch);
    EXPECT_TRUE(tee.GetPadTemplate("src_%u"));

    auto decoding = ParseLaunch("filesrc location=" + *mp3_ + " ! decodebin name=d");
    ASSERT_TRUE(decoding);
    // decodebin adds its source pad from a streaming thread, hence the atomic. The test waits up
    // to 100 × 20 ms (2 s) and expects exactly one src pad for the single audio stream.
    std::atomic<int> added = 0;
    decoding->GetByName("d")->SetPadAddedCallback([&](Element, Pad pad) {
        if (pad.Name().starts_with("src")) ++added;
    });
    decoding->SetState(StatePaused);
    for (int i = 0; i < 100 && added == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(added, 1);
    decoding->SetState(StateNull);
}

TEST_F(Gst, PipelinesRunOnTheRealTimeClock) {
    auto pipeline = PipelineNew("named");
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->Name(), "named");
    // gst_pipeline_get_clock returns a new reference, which is released once the clock type has
    // been checked.
    GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline->get()));
    ASSERT_TRUE(clock);
    GstClockType type;
    g_object_get(clock, "clock-type", &type, nullptr);
    EXPECT_EQ(type, GST_CLOCK_TYPE_REALTIME);
    gst_object_unref(clock);
}

}  // namespace
}  // namespace kor::gst
