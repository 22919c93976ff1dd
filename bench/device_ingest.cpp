// Device-report ingest: simulated devices publish state reports through a
// real mosquitto; korserver turns each into a console push. Measures, for the
// same stream in the same run, what reaches a console WebSocket client and
// what a plain mosquitto_sub receives: reports per second, and the time from
// publish to receipt (p50/p99).
//   phase 1: as fast as the broker takes them (rate ratio)
//   phase 2: paced at 5,000 reports/s (latency)
// Both with 10,000 devices known to the server, admitted first by their own reports.
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/mosquitto.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using namespace std::chrono_literals;

// Admission waits until this many devices are in the area tree, and both floods simulate this
// many.
constexpr int kDevices = 10000;

// Uses the system clock, not a steady clock, because sent times come from the simulator process
// and mosquitto_sub stamps %U; all of them must share one clock.
std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One arrival of a flood report: when it was sent and when it arrived, in microseconds.
struct Arrival {
    // Both in microseconds since the Unix epoch.
    std::int64_t sent, received;
};

// count is the arrivals kept, rate is per second, and p50 and p99 are in milliseconds.
struct Figures {
    std::size_t count = 0;
    double rate = 0, p50 = 0, p99 = 0;
};

// With fewer than two arrivals only count is set. The rate is the n-1 gaps over the span from
// first to last receipt: 1001 arrivals spread over 200000 us give 5000 reports/s; the span is at
// least 1 us, so it never divides by zero.
Figures Summarise(std::vector<Arrival> arrivals) {
    Figures f;
    f.count = arrivals.size();
    if (arrivals.size() < 2) return f;
    std::vector<double> latency;
    std::int64_t first = arrivals.front().received, last = first;
    for (const auto& a : arrivals) {
        latency.push_back(static_cast<double>(a.received - a.sent));
        first = std::min(first, a.received);
        last = std::max(last, a.received);
    }
    std::sort(latency.begin(), latency.end());
    f.rate = static_cast<double>(arrivals.size() - 1) * 1e6 / static_cast<double>(std::max<std::int64_t>(last - first, 1));
    f.p50 = latency[latency.size() / 2] / 1000.0;
    // Nearest rank on the sorted latencies: with 1000 samples this reads index 989.
    f.p99 = latency[static_cast<std::size_t>(0.99 * static_cast<double>(latency.size() - 1))] / 1000.0;
    return f;
}

// The sent time in a flood report, or -1.
std::int64_t SentMicros(const json::value& report) {
    // The sent time is read from states.sent_us of the first entry of the platform array; any
    // other shape gives -1.
    const json::value* platform = report.is_object() ? report.as_object().if_contains("platform") : nullptr;
    if (!platform || !platform->is_array() || platform->as_array().empty()) return -1;
    const json::value* sent = platform->as_array()[0].at("states").as_object().if_contains("sent_us");
    return sent && sent->is_int64() ? sent->as_int64() : -1;
}

// A console client that reads every push and keeps the flood arrivals.
class Console {
public:
    // Connects synchronously: TCP, then TLS without certificate checks, then the WebSocket upgrade
    // with the token in the query; the reader thread starts only after all three.
    explicit Console(int port) : ws_(io_, tls_) {
        tls_.set_verify_mode(asio::ssl::verify_none);
        beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.handshake("localhost", std::string("/socket?token=") + kor::test::KorserverInstance::kToken);
        reader_ = std::jthread([this] { Read(); });
    }

    // Counts every message read, including those that are not device/state or do not parse.
    std::size_t pushes() const { return pushes_.load(); }
    // Leaves the list empty, so each phase sees only arrivals collected after this call.
    std::vector<Arrival> TakeArrivals() {
        std::lock_guard lock(mutex_);
        return std::exchange(arrivals_, {});
    }

private:
    // The receipt time is taken before parsing, so parse cost does not count as latency; the
    // buffer is consumed after each message, so messages never pile up in it. The loop ends on the
    // first read error.
    void Read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            ws_.read(buffer, ec);
            if (ec) break;
            const std::int64_t now = NowMicros();
            json::value message = json::parse(beast::buffers_to_string(buffer.data()), ec);
            buffer.consume(buffer.size());
            ++pushes_;
            // Only device/state pushes that carry a sent time become arrivals.
            if (ec || !message.is_object() || message.at("type") != "device/state") continue;
            const std::int64_t sent = SentMicros(message.at("payload"));
            if (sent < 0) continue;
            std::lock_guard lock(mutex_);
            arrivals_.push_back({sent, now});
        }
    }

    // Declared before ws_, so the io context and TLS context exist when the stream is built from
    // them.
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_client};
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    // Atomic because pushes() may be called from another thread while the reader increments it.
    std::atomic<std::size_t> pushes_{0};
    // Guards arrivals_ between the reader thread and TakeArrivals.
    std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::jthread reader_;
};

// The flood reports mosquitto_sub printed after `offset`, as "%U %p" lines.
std::vector<Arrival> SubscriberArrivals(const std::string& out, std::size_t offset) {
    // Reads only output after offset, so earlier phases are left out. %U is seconds with a
    // fraction, so "12.5 " becomes 12500000 us.
    std::vector<Arrival> arrivals;
    std::istringstream lines(out.substr(offset));
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        // A line without a space is skipped.
        if (space == std::string::npos) continue;
        boost::system::error_code ec;
        json::value report = json::parse(line.substr(space + 1), ec);
        if (ec) continue;
        const std::int64_t sent = SentMicros(report);
        if (sent < 0) continue;
        arrivals.push_back({sent, static_cast<std::int64_t>(std::stod(line.substr(0, space)) * 1e6)});
    }
    return arrivals;
}

// A rate of 0 runs the simulator unpaced.
void Flood(const kor::test::Mosquitto& broker, long reports, int rate) {
    kor::test::ChildProcess sim({DEVSIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--count",
                                 std::to_string(kDevices), "--flood", std::to_string(reports), "--rate",
                                 std::to_string(rate)});
    // On timeout only a message is printed, and the figures are computed from whatever arrived.
    if (!sim.Wait(300s)) std::fprintf(stderr, "devsim did not finish\n");
    std::this_thread::sleep_for(2s);  // let the tail arrive
}

// Each ratio is 0 when mosquitto_sub received nothing.
void Print(const char* title, long sent, const Figures& server, const Figures& sub) {
    std::printf("%s (%ld reports published)\n", title, sent);
    std::printf("  mosquitto_sub:          %6zu received  %8.0f reports/s  p50 %6.2f ms  p99 %6.2f ms\n", sub.count,
                sub.rate, sub.p50, sub.p99);
    std::printf("  korserver -> WebSocket: %6zu received  %8.0f reports/s  p50 %6.2f ms  p99 %6.2f ms\n", server.count,
                server.rate, server.p50, server.p99);
    std::printf("  ratio to mosquitto_sub: received %.3f, rate %.3f\n",
                sub.count ? static_cast<double>(server.count) / static_cast<double>(sub.count) : 0.0,
                sub.rate > 0 ? server.rate / sub.rate : 0.0);
}

int main() {
    kor::test::Mosquitto broker;
    kor::test::KorserverInstance server(R"("mq-port": )" + std::to_string(broker.port()));
    // Both are needed: the HTTPS listener up and the broker connection logged, in the log's own
    // spelling.
    if (!server.WaitUntilServing() || !server.process().WaitForOutput("Mqtt Connectted", 30s)) {
        std::fprintf(stderr, "korserver did not start\n");
        return 1;
    }
    Console console(server.port());
    // "%U %p" prints the receipt time and the payload, the format SubscriberArrivals parses.
    kor::test::ChildProcess subscriber({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                        std::to_string(broker.port()), "-t", "korvane/device/state", "-F", "%U %p"});
    // Waits until the broker logs the subscription, so the subscriber misses no report.
    broker.WaitForLog("korvane/device/state (QoS 0)", 10s);
    std::this_thread::sleep_for(1s);

    // Admission: every device reports itself once and is filed into the area tree.
    {
        const auto start = std::chrono::steady_clock::now();
        kor::test::ChildProcess sim({DEVSIM_BINARY, "--broker", "127.0.0.1:" + std::to_string(broker.port()), "--count",
                                     std::to_string(kDevices)});
        sim.WaitForOutput("devsim ready", 30s);
        sim.WriteLine("online all");
        std::size_t filed = 0;
        kor::test::HttpsClient https(server.port());
        // Polls every 200 ms, at most 600 times (about 2 min), until the device list reaches
        // kDevices.
        for (int i = 0; i < 600 && filed < kDevices; ++i) {
            std::this_thread::sleep_for(200ms);
            auto reply = https.Request("POST", "/api/section/device/list", {{"token", kor::test::KorserverInstance::kToken}},
                                       R"({"id":"","search":""})");
            boost::system::error_code ec;
            json::value list = json::parse(reply.body, ec);
            // A reply that fails to parse keeps the last count.
            if (!ec && list.at("data").is_array()) filed = list.at("data").as_array().size();
        }
        sim.WriteLine("quit");
        std::printf("admission: %zu of %d devices in the area tree after %.1f s\n", filed, kDevices,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The pause lets the admission pushes arrive; the next line then drops them so they do not
        // count in the first phase.
        std::this_thread::sleep_for(1s);
        (void)console.TakeArrivals();
    }

    // Each pair is (reports, rate): 100000 reports unpaced, then 25000 at 5000/s, about 5 s.
    const std::pair<long, int> phases[] = {{100000, 0}, {25000, 5000}};
    for (const auto& [reports, rate] : phases) {
        // The subscriber's output length now marks where this phase's lines begin.
        const std::size_t offset = subscriber.Stdout().size();
        (void)console.TakeArrivals();
        Flood(broker, reports, rate);
        const Figures server_figures = Summarise(console.TakeArrivals());
        const Figures sub_figures = Summarise(SubscriberArrivals(subscriber.Stdout(), offset));
        Print(rate ? "paced at 5000 reports/s" : "as fast as the broker takes them", reports, server_figures,
              sub_figures);
    }
    std::fflush(stdout);
    std::_Exit(0);
}
