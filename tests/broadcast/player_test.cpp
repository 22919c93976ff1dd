// The task player with real pipelines on short generated MP3 files, heard by
// a receiver on the task's port, with its published states recorded.
#include "broadcast/player.h"
#include "db/store.h"
#include "gst/pipeline.h"
#include "model/model.h"
#include "support/multicast_receiver.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

namespace kor::broadcast {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture shared by every test in the suite: one temporary directory, one SQLite store and one set
// of generated media records, built once and never rebuilt between tests.
class Player : public testing::Test {
protected:
    // Runs once before the first test. It generates real MP3 tones with ffmpeg, writes three
    // unplayable files, and registers a media record for each name, including one with no file on
    // disk.
    static void SetUpTestSuite() {
        gst::Init();
        dir_ = new test::TempDir();
        // The store lives inside the temporary directory, so the media records created below go
        // into a database that only this suite uses.
        db::Initialize({.engine = "sqlite", .file = (*dir_ / "korsrv.db").string()});
        // The one-second and three-second tones set the timing bounds used later: one.mp3 must
        // finish in under 2.5 s, and three.mp3 is long enough to pause in the middle.
        for (auto [name, seconds] : {std::pair{"one.mp3", 1}, std::pair{"three.mp3", 3}}) {
            test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=" + std::to_string(seconds), "-ar", "44100", "-b:a",
                                       "128k", (*dir_ / name).string()});
            // ASSERT in a void function only returns from SetUpTestSuite. A failed encode
            // therefore leaves the remaining files unwritten, and the tests fail later on missing
            // media.
            ASSERT_TRUE(ffmpeg.Wait(60s));
        }
        // Bare MPEG frames (no ID3 tag, no Xing header), so that the stream can be compared with the file byte by byte.
        test::ChildProcess bare({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=30",
                                 "-ar", "44100", "-b:a", "128k", "-id3v2_version", "0", "-write_xing", "0",
                                 (*dir_ / "thirty.mp3").string()});
        ASSERT_TRUE(bare.Wait(120s));
        // thirty.mp3 is registered here, before the loop below, so that all thirty seconds of it
        // can be compared with what the transmitter sends.
        media_["thirty.mp3"] = AddMedia("thirty.mp3", 30);
        // A zero-byte file: the player opens it and gets no audio from it.
        dir_->Write("empty.mp3", "");
        // 5000 bytes of text that carry no MPEG frames.
        dir_->Write("text.mp3", std::string(5000, 't'));
        // A directory with an .mp3 name, so that opening it as a file fails.
        std::filesystem::create_directory(*dir_ / "folder.mp3");
        // The recorded lengths of the broken files are short: a skipped item still holds its place in the plan.
        for (auto [name, seconds] : {std::pair{"one.mp3", 1.0}, std::pair{"three.mp3", 3.0}, std::pair{"empty.mp3", 0.1},
                                     std::pair{"text.mp3", 0.1}, std::pair{"folder.mp3", 0.1}, std::pair{"gone.mp3", 0.1}})
            media_[name] = AddMedia(name, seconds);
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void. The Url is the bare file name, which the player later joins to the directory
    // passed to setPlayList.
    static ObjectId AddMedia(const std::string& file, double seconds) {
        model::Media media{.Name = file, .Type = "mp3", .Duration = seconds, .Url = file, .Owner = "admin"};
        media.Id = ObjectId::New();
        EXPECT_TRUE(model::CreateMedia(media));
        return media.Id;
    }

    // Start and duration are whole seconds (a start of 2 makes play wait about 2 s). A duration of
    // 0 plays the file once. media_.at throws for a name that SetUpTestSuite did not register.
    static model::TaskItem Item(const std::string& file, std::int64_t start = 0, std::int64_t duration = 0) {
        return {.Start = start, .Type = "media", .Id = media_.at(file), .Duration = duration};
    }

    // A player on its own port, its states recorded as they are published.
    // What the worker publishes, kept alive by the callback as long as the worker runs.
    struct Record {
        // Guards states; both the player's callback and the test thread take it.
        std::mutex mutex;
        // Notified after each state is appended, which wakes WaitForState so it can recount.
        std::condition_variable changed;
        // Every published state, in publish order and with repeats kept, so tests can compare the
        // whole sequence.
        std::vector<std::string> states;
    };

    // Each test passes its own port so that one test's receiver never hears another test's player.
    // The destructor stops the player and waits for it, so players never overlap.
    struct Run {
        // Members are built in declaration order: record, then receiver, then p. The receiver is
        // therefore listening before the player exists, and record is ready before the callback
        // captures it.
        explicit Run(int port, const std::vector<model::TaskItem>& list)
            : receiver(port), p(player::New("0123456789abcdef01234567", port)) {
            // Registers one destination device. Without any device the transmitter sends nothing,
            // as the service tests show.
            p->Transmitter().AddDev("d1", "127.0.0.5");
            // The lambda copies the shared_ptr, so the callback holds its own reference to Record.
            p->OnState = [record = record](const std::string&, const std::string& state) {
                std::lock_guard lock(record->mutex);
                record->states.push_back(state);
                record->changed.notify_all();
            };
            // Appending an empty path gives the directory a trailing separator, so each Url such
            // as "one.mp3" resolves inside it.
            EXPECT_TRUE(p->setPlayList(list, (*dir_ / "").string()));
        }
        // If the list already ended, a "stop" is already recorded and the wait returns at once.
        // Otherwise it gives the worker up to 10 s to publish its stop.
        ~Run() {
            p->stop();
            WaitForState("stop", 1, 10s);
        }

        // Waits for the number of occurrences, not for the latest state. For example,
        // WaitForState("play", 2, …) returns only after the second "play", even if other states
        // came in between.
        bool WaitForState(const std::string& state, int times, std::chrono::seconds timeout) {
            std::unique_lock lock(record->mutex);
            const bool reached = record->changed.wait_for(lock, timeout, [&] {
                return std::count(record->states.begin(), record->states.end(), state) >= times;
            });
            // On timeout it records a non-fatal failure that lists the states seen so far, and
            // returns false so the caller can choose to ASSERT.
            if (!reached) ADD_FAILURE() << "states so far: " << testing::PrintToString(record->states);
            return reached;
        }
        // Returns a copy taken under the lock, so the caller can compare it while the worker keeps
        // appending.
        std::vector<std::string> States() {
            std::lock_guard lock(record->mutex);
            return record->states;
        }

        // Datagrams until none comes for `quiet` or `limit` has passed: (type, payload) pairs.
        std::vector<std::pair<int, std::string>> Drain(std::chrono::milliseconds quiet = 1500ms,
                                                        std::chrono::milliseconds limit = 30s) {
            // Every datagram is checked for the 4-byte frame header: 0xD5, a big-endian payload
            // length, then a type byte. For example, a 420-byte datagram must carry the length
            // 416.
            std::vector<std::pair<int, std::string>> out;
            const auto end = Clock::now() + limit;
            while (Clock::now() < end) {
                auto d = receiver.Next(quiet);
                // An empty result means nothing arrived within `quiet`, which ends the drain
                // early.
                if (!d) break;
                EXPECT_GE(d->bytes.size(), 4u);
                EXPECT_EQ(static_cast<unsigned char>(d->bytes[0]), 0xD5);
                EXPECT_EQ((static_cast<unsigned char>(d->bytes[1]) << 8 | static_cast<unsigned char>(d->bytes[2])),
                          static_cast<int>(d->bytes.size()) - 4);
                // Type 0 carries JSON state text and type 1 carries audio, as the tests below use
                // them.
                out.emplace_back(d->bytes[3], d->bytes.substr(4));
            }
            return out;
        }

        std::shared_ptr<Record> record = std::make_shared<Record>();
        test::MulticastReceiver receiver;
        std::shared_ptr<player> p;
    };

    // Counts the datagrams of one type, for example the audio packets (type 1).
    static int Count(const std::vector<std::pair<int, std::string>>& datagrams, int type) {
        return static_cast<int>(std::count_if(datagrams.begin(), datagrams.end(), [&](auto& d) { return d.first == type; }));
    }

    // Allocated in SetUpTestSuite and used by every test to resolve media paths.
    static test::TempDir* dir_;
    // Maps each file name to the id of its media record. Item looks names up here.
    static std::map<std::string, ObjectId> media_;
};

test::TempDir* Player::dir_ = nullptr;
std::map<std::string, ObjectId> Player::media_;

TEST_F(Player, PlaysAFileAndEndsWithTheList) {
    Run run(10530, {Item("one.mp3")});
    const auto start = Clock::now();
    run.p->play();
    // The bound is far above the one-second file, so a timeout means the list never ended.
    ASSERT_TRUE(run.WaitForState("stop", 1, 10s));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A single item still publishes "play" twice before its "stop".
    EXPECT_EQ(run.States(), (std::vector<std::string>{"play", "play", "stop"}));
    EXPECT_GT(seconds, 0.9);
    EXPECT_LT(seconds, 2.5);
    auto datagrams = run.Drain();
    ASSERT_FALSE(datagrams.empty());
    // The first thing sent on the port is the state announcement naming the media, before any
    // audio.
    EXPECT_EQ(datagrams.front(), (std::pair<int, std::string>{0, R"({"state":"play","mediaName":"one.mp3","mediaType":"media"})"}));
    EXPECT_GT(Count(datagrams, 1), 10);
    EXPECT_EQ(datagrams.back().first, 1) << "at the natural end the transmitter closes before \"stop\"";
    EXPECT_EQ(run.p->State(), "stop");
    // Compared with the busy refusal tested below, a player that has ended accepts a new list.
    EXPECT_EQ(run.p->setPlayList({}, "").error(), "") << "a finished player takes a list again";
}

TEST_F(Player, StreamsTheFileIntactAndInRealTime) {
    Run run(10539, {Item("thirty.mp3")});
    run.p->play();
    std::string frames;
    std::optional<Clock::time_point> first, last;
    // Collects audio until 3 s pass with nothing received, which happens once the 30-second file
    // has ended.
    while (auto d = run.receiver.Next(3s)) {
        // Skips short datagrams and every datagram that is not audio, including the state JSON.
        if (d->bytes.size() < 4 || d->bytes[3] != 1) continue;
        last = Clock::now();
        if (!first) first = last;
        // After the frame header: 12 bytes of RTP header (no CSRC, no extension) and 4 of MPEG-audio header.
        const std::string rtp = d->bytes.substr(4);
        ASSERT_GE(rtp.size(), 16u);
        // The mask 0x3F covers the padding bit (0x20), the extension bit (0x10) and the CSRC count
        // (0x0F). Leaving them zero keeps the RTP header at exactly 12 bytes.
        ASSERT_EQ(static_cast<unsigned char>(rtp[0]) & 0x3F, 0) << "no padding, extension or CSRC expected";
        EXPECT_EQ(rtp.substr(12, 2), std::string("\0\0", 2)) << "MBZ";
        // Only the MPEG frame bytes that follow the two headers are kept for the comparison.
        frames += rtp.substr(16);
    }
    ASSERT_TRUE(first && last);
    const double seconds = std::chrono::duration<double>(*last - *first).count();
    // The time between the first and last audio packet must be close to the file's length. This
    // shows the packets are paced in real time, not sent as fast as possible.
    EXPECT_NEAR(seconds, 30.0, 0.5);
    std::ifstream file(*dir_ / "thirty.mp3", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // At 128 kbit/s, 30 s is about 480,000 bytes, so more than roughly 475,200 bytes must have
    // arrived.
    EXPECT_GT(frames.size(), bytes.size() * 99 / 100);
    // Compares a prefix, so a short tail may be missing, but any changed or reordered byte fails.
    EXPECT_EQ(frames, bytes.substr(0, frames.size())) << "the frames put back together are the file's";
}

TEST_F(Player, ACallerTaskDecodesLiveVoiceIntoPcm) {
    // A browser's voice: RTP Opus packets with payload type 111, made by GStreamer.
    auto source = gst::ParseLaunch(
        "audiotestsrc num-buffers=100 ! audio/x-raw,rate=48000,channels=1 ! opusenc ! rtpopuspay pt=111 ! appsink name=out sync=false");
    ASSERT_TRUE(source) << source.error();
    auto out = source->GetByName("out");
    ASSERT_NE(source->SetState(gst::StatePlaying), gst::StateChangeFailure);
    std::vector<std::string> packets;
    while (auto sample = out->PullSample()) packets.push_back(sample->Data);
    source->SetState(gst::StateNull);
    ASSERT_GT(packets.size(), 50u);

    Run run(10540, {});
    // The list is empty, but after setSourceChan play brings up a pipeline that takes pushed
    // packets.
    run.p->setSourceChan();
    run.p->play();
    // A second "play" marks that pipeline as running. Packets pushed before it could be lost.
    ASSERT_TRUE(run.WaitForState("play", 2, 5s)) << "the caller pipeline is up";
    for (const auto& packet : packets) {
        ASSERT_TRUE(run.p->PushPacket(packet));
        // Spacing the pushes by 2 ms keeps them from arriving all at once.
        std::this_thread::sleep_for(2ms);
    }
    int pcm = 0;
    while (auto d = run.receiver.Next(1500ms)) {
        if (d->bytes[3] != 1) continue;
        // Each stereo frame is 2 channels × 2 bytes, so every payload length must be a multiple of
        // 4.
        EXPECT_EQ((d->bytes.size() - 4) % 4, 0u) << "whole 16-bit stereo frames";
        ++pcm;
    }
    EXPECT_GT(pcm, 20);
    // A player on which setSourceChan was never called refuses pushed packets.
    EXPECT_FALSE(player::New("0123456789abcdef01234599", 10541)->PushPacket("x")) << "not a caller task";
}

TEST_F(Player, AScheduledItemWaitsForItsStart) {
    Run run(10531, {Item("one.mp3", 2)});
    const auto start = Clock::now();
    run.p->play();
    // With a start of 2, the second "play" should come only after about two seconds of "sleep".
    ASSERT_TRUE(run.WaitForState("play", 2, 10s));
    EXPECT_GT(std::chrono::duration<double>(Clock::now() - start).count(), 1.9);
    ASSERT_TRUE(run.WaitForState("stop", 1, 10s));
    EXPECT_EQ(run.States(), (std::vector<std::string>{"play", "sleep", "play", "stop"}));
}

TEST_F(Player, ADurationReplaysAShortFileAndCutsALongOne) {
    {
        // A duration of 3 on the one-second file makes the player restart it until three seconds
        // have passed.
        Run run(10532, {Item("one.mp3", 0, 3)});
        const auto start = Clock::now();
        run.p->play();
        ASSERT_TRUE(run.WaitForState("stop", 1, 15s));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto states = run.States();
        // The initial "play" plus at least three file starts gives four or more.
        EXPECT_GE(std::count(states.begin(), states.end(), "play"), 1 + 3) << "started three times at least";
        EXPECT_GT(seconds, 2.9);
        EXPECT_LT(seconds, 5.0);
    }
    {
        // A duration of 1 on the three-second file must end the item after about one second.
        Run run(10533, {Item("three.mp3", 0, 1)});
        const auto start = Clock::now();
        run.p->play();
        ASSERT_TRUE(run.WaitForState("stop", 1, 10s));
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.5) << "cut after a second";
    }
}

TEST_F(Player, PausesResumesAndStopsWithTheTransmitterOpen) {
    Run run(10534, {Item("three.mp3")});
    run.p->play();
    ASSERT_TRUE(run.WaitForState("play", 2, 10s));
    // Lets audio flow for a while before pausing.
    std::this_thread::sleep_for(500ms);
    run.p->pause();
    ASSERT_TRUE(run.WaitForState("pause", 1, 5s));
    // Throws away datagrams still in flight from before the pause took effect.
    run.Drain(300ms);
    EXPECT_EQ(Count(run.Drain(1000ms), 1), 0) << "no audio while paused";
    // The full state list checked at the end holds a single "pause", which shows this second call
    // published nothing.
    run.p->pause();  // pausing again changes nothing
    run.p->play();
    ASSERT_TRUE(run.WaitForState("play", 3, 5s));
    // A 300 ms limit keeps this drain short, so the player is still playing when stop is called.
    EXPECT_GT(Count(run.Drain(300ms, 300ms), 1), 0) << "audio again";
    run.p->stop();
    ASSERT_TRUE(run.WaitForState("stop", 2, 5s)) << "once with the transmitter open, once after closing it";
    auto rest = run.Drain(500ms);
    ASSERT_FALSE(rest.empty());
    // Here the last datagram is the stop announcement, unlike the natural end, where the
    // transmitter closes before "stop".
    EXPECT_EQ(rest.back(), (std::pair<int, std::string>{0, R"({"state":"stop","mediaName":"three.mp3","mediaType":"media"})"}));
    EXPECT_EQ(run.States(), (std::vector<std::string>{"play", "play", "pause", "play", "stop", "stop"}));
}

TEST_F(Player, BrokenAndMissingFilesAreSkipped) {
    // Covers a missing file, an empty file, text, a directory, an id with no media record, and
    // finally a good file.
    Run run(10535, {Item("gone.mp3"), Item("empty.mp3"), Item("text.mp3"), Item("folder.mp3"),
                    model::TaskItem{.Type = "media", .Id = ObjectId::New()}, Item("one.mp3")});
    // gone.mp3 has a record but was never written, so the file is absent when the list runs.
    std::filesystem::remove(*dir_ / "gone.mp3");
    const auto start = Clock::now();
    run.p->play();
    ASSERT_TRUE(run.WaitForState("stop", 1, 15s));
    // Each broken item's recorded length is 0.1 s, so the whole list should finish in about the
    // good file's one second.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 5.0);
    auto datagrams = run.Drain();
    EXPECT_GT(Count(datagrams, 1), 10) << "the good file still played";
    bool announced = false;
    for (const auto& [type, payload] : datagrams)
        announced = announced || (type == 0 && payload.find("one.mp3") != std::string::npos);
    EXPECT_TRUE(announced);
}

TEST_F(Player, AFileThatGivesNothingIsNotReplayedForItsDuration) {
    Run run(10538, {Item("empty.mp3", 0, 3)});
    run.p->play();
    ASSERT_TRUE(run.WaitForState("stop", 1, 10s));
    // Only the two initial "play"s appear: with no audio from the file, the three-second duration
    // does not loop it.
    EXPECT_EQ(run.States(), (std::vector<std::string>{"play", "play", "stop"}));
}

TEST_F(Player, APlayingPlayerRefusesANewListAndAnEmptyListEndsAtOnce) {
    {
        Run run(10536, {Item("three.mp3")});
        run.p->play();
        ASSERT_TRUE(run.WaitForState("play", 1, 5s));
        // setPlayList is refused while the list is still playing.
        EXPECT_EQ(run.p->setPlayList({Item("one.mp3")}, "").error(), "player is busy");
    }
    Run empty(10537, {});
    empty.p->play();
    ASSERT_TRUE(empty.WaitForState("stop", 1, 5s));
    // An empty list publishes "play" and then ends at once with "stop".
    EXPECT_EQ(empty.States(), (std::vector<std::string>{"play", "stop"}));
}

}  // namespace
}  // namespace kor::broadcast
