// The management API under a school's full load, against korserver as its
// own process on SQLite:
//  - GET /api/broadcast/list with 1,000 tasks of 20 items each: p50 and p99,
//    next to GET /api/server/version on the same connection in the same run;
//  - the upload of a 100 MB MP3: throughput, next to ffprobe alone on the
//    same file, and korserver's resident memory before and at its peak.
#include "percentile.h"
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/media_files.h"

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;
using kor::test::HttpsClient;
using kor::test::KorserverInstance;

constexpr int kTasks = 1000;
constexpr int kItems = 20;
constexpr int kRequests = 200;
// 100 << 20 is 104857600 bytes.
constexpr std::size_t kUploadBytes = 100u << 20;

// Token and JSON content type, sent with every request but the uploads.
const std::vector<std::pair<std::string, std::string>> kHeaders = {{"token", KorserverInstance::kToken},
                                                                   {"Content-Type", "application/json"}};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory of the process in MiB.
double ResidentMiB(pid_t pid) {
    // VmRSS is given in kB; stod skips the leading spaces and stops at " kB", and dividing by 1024
    // gives MiB. Returns 0 if the file or the line is missing.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// The requests run one after another on the one connection; each sample covers sending through the
// full reply. A status other than 200 is reported and still counted.
std::vector<double> Latencies(HttpsClient& client, const std::string& target) {
    std::vector<double> samples;
    for (int i = 0; i < kRequests; ++i) {
        const auto start = Clock::now();
        const auto reply = client.Request("GET", target, kHeaders);
        samples.push_back(Ms(Clock::now() - start));
        if (reply.status != 200) std::fprintf(stderr, "%s answered %d\n", target.c_str(), reply.status);
    }
    return samples;
}

// The root is the first folder whose pid is empty; "" if there is none.
std::string RootFolder(HttpsClient& client) {
    const json::value folders = json::parse(client.Request("GET", "/api/media/dir/list", kHeaders).body).at("data");
    for (const auto& folder : folders.as_array())
        if (folder.at("pid") == "") return std::string(folder.at("id").as_string());
    return "";
}

void UploadBenchmark(KorserverInstance& server, HttpsClient& client, const std::string& root) {
    // MPEG frames one after another are still an MP3 stream: a short encoding repeated to 100 MB.
    const std::string piece = kor::test::EncodeTone(server.dir() / "piece.mp3", {"-b:a", "128k"}, 10);
    std::string big;
    // Room for one extra piece, since the loop can pass the target by up to one piece.
    big.reserve(kUploadBytes + piece.size());
    while (big.size() < kUploadBytes) big += piece;
    {
        // The stream closes at the end of the block, so the file is complete before ffprobe reads
        // it.
        std::ofstream(server.dir() / "big.mp3", std::ios::binary) << big;
    }
    // This timing includes starting ffprobe as a process.
    const auto probeStart = Clock::now();
    kor::test::ChildProcess probe({"/usr/bin/ffprobe", "-v", "quiet", "-show_format", "-print_format", "json",
                                   "-show_streams", (server.dir() / "big.mp3").string()});
    probe.Wait(120s);
    const double probeMs = Ms(Clock::now() - probeStart);

    const std::string body = kor::test::MultipartBody("bench", {{"big.mp3", big}});
    // Frees this process's copy; the body keeps its own.
    big.clear();
    big.shrink_to_fit();
    const pid_t pid = server.process().pid();
    const double before = ResidentMiB(pid);
    std::atomic<bool> done{false};
    // Written by the sampler and read only after join, which makes its last value visible here.
    double peak = before;
    // Samples every 5 ms, so a peak shorter than that can be missed.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, ResidentMiB(pid));
            std::this_thread::sleep_for(5ms);
        }
    });
    const auto start = Clock::now();
    const auto reply = client.Request("POST", "/api/media/file/upload?id=" + root,
                                      {{"token", KorserverInstance::kToken},
                                       {"Content-Type", "multipart/form-data; boundary=bench"}},
                                      body);
    const double uploadMs = Ms(Clock::now() - start);
    done = true;
    sampler.join();
    if (reply.status != 200) std::fprintf(stderr, "upload answered %d: %s\n", reply.status, reply.body.c_str());
    // MB here is 1e6 bytes of the whole multipart body, framing included.
    const double mb = static_cast<double>(body.size()) / 1e6;
    std::printf("upload of one %.0f MB MP3: %.0f ms, %.1f MB/s; ffprobe alone on it: %.0f ms (%.2f of the upload)\n", mb,
                uploadMs, mb / (uploadMs / 1000), probeMs, probeMs / uploadMs);
    std::printf("  korserver resident memory: %.1f MiB before, %.1f MiB at its peak (grew %.1f MiB)\n", before, peak,
                peak - before);
}

void ListBenchmark(KorserverInstance& server, HttpsClient& client, const std::string& root) {
    // Twenty short files for the items to name.
    const std::string tone = kor::test::EncodeTone(server.dir() / "tone.mp3", {}, 1);
    std::vector<kor::test::FormFile> files;
    for (int i = 0; i < kItems; ++i) files.push_back({"item" + std::to_string(i) + ".mp3", tone});
    // The status of this upload is not checked.
    client.Request("POST", "/api/media/file/upload?id=" + root,
                   {{"token", KorserverInstance::kToken}, {"Content-Type", "multipart/form-data; boundary=items"}},
                   kor::test::MultipartBody("items", files));
    const json::value media = json::parse(client.Request("GET", "/api/media/list?id=" + root, kHeaders).body).at("data");
    json::array playlist;
    for (const auto& file : media.as_array()) {
        // Takes the first kItems entries of the listing, whichever files they are.
        if (playlist.size() == kItems) break;
        playlist.push_back({{"start", 0}, {"type", "media"}, {"id", file.at("id")}});
    }
    const auto seedStart = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
        char time[16];
        // i = 75 gives "01:15:00"; i = 999 gives "16:39:00", so the 1000 tasks get 1000 different
        // times.
        std::snprintf(time, sizeof time, "%02d:%02d:00", (i / 60) % 24, i % 60);
        json::object task{{"name", "task " + std::to_string(i)},
                          {"receiver", json::array{"dev-1", "dev-2"}},
                          {"playlist", playlist},
                          {"playsetting", {{"execute_time", time}, {"execute_date", {"loop", "", "", "", "", "", ""}}}}};
        // Replies are not checked; the listing below shows how many tasks were stored.
        client.Request("POST", "/api/broadcast/new", kHeaders, json::serialize(task));
    }
    std::printf("seeded %d tasks of %zu items in %.1f s\n", kTasks, playlist.size(),
                Ms(Clock::now() - seedStart) / 1000);
    const auto check = json::parse(client.Request("GET", "/api/broadcast/list", kHeaders).body);
    std::printf("  the list holds %zu tasks, %zu bytes of JSON\n", check.at("data").as_array().size(),
                json::serialize(check).size());

    // Both endpoints are timed on the same connection, the baseline first.
    const auto version = Latencies(client, "/api/server/version");
    const auto list = Latencies(client, "/api/broadcast/list");
    using kor::bench::Percentile;
    std::printf("GET /api/broadcast/list, %d requests: p50 %.2f ms  p99 %.2f ms\n", kRequests, Percentile(list, 0.5),
                Percentile(list, 0.99));
    std::printf("GET /api/server/version (baseline): p50 %.2f ms  p99 %.2f ms; list/version p50 ratio %.1f\n",
                Percentile(version, 0.5), Percentile(version, 0.99), Percentile(list, 0.5) / Percentile(version, 0.5));
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
    KorserverInstance server;
    if (!server.WaitUntilServing()) {
        std::fprintf(stderr, "korserver did not start\n");
        return 1;
    }
    HttpsClient client(server.port());
    const std::string root = RootFolder(client);
    UploadBenchmark(server, client, root);
    ListBenchmark(server, client, root);
    return 0;
}
