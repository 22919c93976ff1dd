// Broadcast load: 32 tasks at once, each a 128 kbit/s MP3 to 4 simulated
// devices, played by the broadcast service in this process; beside it, in
// the same run, 32 bare gst-launch-1.0 pipelines sending the same file
// (filesrc ! mpegaudioparse ! rtpmpapay ! udpsink). Prints CPU seconds of
// both and their ratio, this process's peak resident memory, how far each
// media datagram of one task arrives from its RTP timestamp, and the time
// from Play to the first media datagram beyond the player's fixed 100 ms pause.
#include "percentile.h"
#include "broadcast/service.h"
#include "db/store.h"
#include "devices/devices.h"
#include "gst/pipeline.h"
#include "model/model.h"
#include "mqclient/mqclient.h"
#include "support/mosquitto.h"
#include "support/multicast_receiver.h"
#include "support/temp_dir.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 32 tasks of 4 devices make 128 simulated devices; task t receives the ids at indexes 4t to 4t+3,
// so task 2 gets b-0008 to b-0011.
constexpr int kTasks = 32;
constexpr int kDevicesPerTask = 4;
// Sets both the length of the generated tone and the Duration of its media record.
constexpr int kSeconds = 20;

// Adds user and system time, seconds plus microseconds over 1e6: 3 s 250000 us user and 1 s 500000
// us system give 4.75. RUSAGE_CHILDREN counts only children already waited for.
double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main() {
    kor::gst::Init();
    kor::test::TempDir dir;
    kor::db::Initialize({.engine = "sqlite", .file = (dir / "korsrv.db").string()});
    kor::model::SetMediaRoot((dir / "").string());
    {
        // The enclosing block ends this child before the media record and the pipelines refer to
        // tone.mp3.
        kor::test::ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                        "sine=frequency=440:duration=" + std::to_string(kSeconds), "-ar", "44100",
                                        "-b:a", "128k", (dir / "tone.mp3").string()});
        ffmpeg.Wait(120s);
    }
    kor::model::Media tone{.Name = "tone.mp3", .Type = "mp3", .Duration = kSeconds, .Url = "tone.mp3"};
    tone.Id = kor::ObjectId::New();
    (void)kor::model::CreateMedia(tone);

    // Baseline: the bare pipelines, all at once.
    const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
    // The baseline wall time runs from starting the first pipeline to the return of the last Wait.
    const auto bareStart = Clock::now();
    {
        // All 32 are started before any is waited on, so they run at the same time, each to its
        // own port 10600+i.
        std::vector<std::unique_ptr<kor::test::ChildProcess>> bare;
        for (int i = 0; i < kTasks; ++i)
            bare.push_back(std::make_unique<kor::test::ChildProcess>(std::vector<std::string>{
                "/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=" + (dir / "tone.mp3").string(), "!",
                "mpegaudioparse", "!", "rtpmpapay", "!", "udpsink", "host=231.10.5.84",
                "port=" + std::to_string(10600 + i)}));
        // Waiting reaps each pipeline, which is what puts its CPU time into RUSAGE_CHILDREN.
        for (auto& p : bare) p->Wait(300s);
    }
    // ffmpeg was reaped before childrenBefore was read, so the difference holds only the 32
    // pipelines.
    const double bareCpu = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    const double bareWall = std::chrono::duration<double>(Clock::now() - bareStart).count();

    kor::test::Mosquitto broker;
    kor::mqclient::MClient().Initialize();
    kor::mqclient::MClient().SetBroker("127.0.0.1", broker.port());
    // Going on only once the broker logs this subscription means device replies are not published
    // before anyone listens.
    broker.WaitForLog("korvane/device/rpc/response (QoS 0)", 15s);
    kor::devices::Initialize();
    kor::broadcast::StartBroadcastSrv();
    kor::test::ChildProcess sim({DEVSIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--count",
                                 std::to_string(kTasks * kDevicesPerTask), "--prefix", "b-"});
    sim.WaitForOutput("devsim ready", 30s);
    sim.WriteLine("online all");
    std::vector<std::string> all;
    for (int i = 0; i < kTasks * kDevicesPerTask; ++i) {
        char id[16];
        // The ids must match the simulator's names for the wait below to end early; i = 7 gives
        // b-0007.
        std::snprintf(id, sizeof id, "b-%04d", i);
        all.push_back(id);
    }
    // Polls every 20 ms, at most 500 times (about 10 s), until each id is a broadcast target; if
    // that never happens the run carries on.
    for (int i = 0; i < 500 && kor::devices::DevSrv().GetTargetBroadcastDev(all).size() < all.size(); ++i)
        std::this_thread::sleep_for(20ms);

    std::vector<std::string> tasks;
    for (int t = 0; t < kTasks; ++t) {
        kor::model::Task task{.Name = "load " + std::to_string(t), .Priority = 1};
        task.Id = kor::ObjectId::New();
        task.Receiver = std::vector<std::string>(all.begin() + t * kDevicesPerTask, all.begin() + (t + 1) * kDevicesPerTask);
        task.Playlist = std::vector<kor::model::TaskItem>{{.Type = "media", .Id = tone.Id}};
        (void)(*kor::db::GetSession())->Insert(kor::model::kBroadcastCollection, *kor::model::ToDocument(task));
        tasks.push_back(task.Id.Hex());
    }

    // One device's view of the first task (port 10500): arrival against RTP timestamp.
    std::vector<std::pair<Clock::time_point, std::uint32_t>> arrivals;
    // Atomic because main clears it while the listener thread reads it.
    std::atomic<bool> listening{true};
    // Only this thread writes arrivals, and main reads it only after join, so it needs no lock.
    std::jthread listener([&] {
        kor::test::MulticastReceiver receiver(10500);
        while (listening) {
            auto d = receiver.Next(500ms);
            // Keeps only datagrams of at least 16 bytes whose fourth byte is 1; the RTP header is
            // read from after the first four bytes.
            if (!d || d->bytes.size() < 16 || d->bytes[3] != 1) continue;
            const auto* r = reinterpret_cast<const unsigned char*>(d->bytes.data() + 4);
            // Bytes 4 to 7 of the RTP header are the big-endian timestamp.
            arrivals.emplace_back(Clock::now(), (std::uint32_t(r[4]) << 24) | (r[5] << 16) | (r[6] << 8) | r[7]);
        }
    });
    // Gives the receiver time to join the group before any Play.
    std::this_thread::sleep_for(300ms);

    const double selfBefore = CpuSeconds(RUSAGE_SELF);
    const auto playStart = Clock::now();
    // The tasks start back to back, so playStart also anchors the time to the first datagram.
    for (const auto& id : tasks) (void)kor::broadcast::BroadSrv().Play(id);
    // Polls every 100 ms, at most 1200 times (120 s), until no task state is left.
    for (int i = 0; i < 1200 && !kor::broadcast::BroadSrv().GetTaskState().empty(); ++i) std::this_thread::sleep_for(100ms);
    // Covers the whole process, the listener thread included.
    const double serverCpu = CpuSeconds(RUSAGE_SELF) - selfBefore;
    const double serverWall = std::chrono::duration<double>(Clock::now() - playStart).count();
    listening = false;
    listener.join();

    std::vector<double> deviation;
    if (!arrivals.empty()) {
        const auto [t0, ts0] = arrivals.front();
        std::vector<double> offsets;
        // Each offset is elapsed arrival time minus elapsed RTP time on the 90 kHz clock: a
        // datagram arriving 1000 ms after the first with a timestamp 90000 higher has offset 0.
        for (const auto& [t, ts] : arrivals)
            offsets.push_back(std::chrono::duration<double, std::milli>(t - t0).count() -
                              static_cast<double>(ts - ts0) / 90.0);
        // Subtracting the median removes the constant delay, so each deviation is the distance
        // from steady pacing.
        const double median = kor::bench::Percentile(offsets, 0.5);
        for (double o : offsets) deviation.push_back(std::abs(o - median));
    }
    // -1 means no datagram arrived; otherwise the player's fixed 100 ms pause is taken off.
    const double firstDatagramMs =
        arrivals.empty() ? -1 : std::chrono::duration<double, std::milli>(arrivals.front().first - playStart).count() - 100;

    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("broadcast load: %d tasks x %d devices, %d s of 128 kbit/s MP3 each\n", kTasks, kDevicesPerTask, kSeconds);
    std::printf("  32 bare gst-launch pipelines: %6.2f CPU s over %5.1f s\n", bareCpu, bareWall);
    std::printf("  broadcast service (this process): %6.2f CPU s over %5.1f s  ratio %.2f (goal <= 1.3)\n", serverCpu,
                serverWall, bareCpu > 0 ? serverCpu / bareCpu : 0.0);
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MB.
    std::printf("  peak resident memory of this process: %ld MB (goal < 150)\n", self.ru_maxrss / 1024);
    std::printf("  datagram vs RTP timestamp (task 1, %zu datagrams): p50 %.2f ms  p99 %.2f ms (goal p99 < 5)\n",
                arrivals.size(), kor::bench::Percentile(deviation, 0.5), kor::bench::Percentile(deviation, 0.99));
    std::printf("  Play to first media datagram beyond the 100 ms pause: %.1f ms (goal < 50)\n", firstDatagramMs);
    std::fflush(stdout);
    // _Exit runs no destructors, so the broker, the simulator and the service are not torn down.
    std::_Exit(0);
}
