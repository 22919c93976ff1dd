// WebSocket fan-out: 500 console clients connected over TLS; for each
// message, the time from PostSocketMsg until the last client has it.
// Prints p50 and p99 next to the same figures for one client (the baseline
// of this run). Runs the server inside this process on loopback.
#include "percentile.h"
#include "common/bus.h"
#include "support/korserver_instance.h"
#include "websrv/websrv.h"
#include "websrv/wsocket/wsocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// The same token goes into the server settings and into every client handshake.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// One console client; its reads are chained on the shared io context, and each message adds one to
// the shared counter.
struct Receiver {
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    // Points at the counter owned by Measure.
    std::atomic<int>* received;
    Receiver(asio::io_context& io, asio::ssl::context& tls, std::atomic<int>* counter) : ws(io, tls), received(counter) {}

    // Re-arms itself after each message and stops at the first error, such as when Measure closes
    // the sockets.
    void Read() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            buffer.consume(buffer.size());
            // The release pairs with the acquire load in Measure.
            received->fetch_add(1, std::memory_order_release);
            Read();
        });
    }
};

// Returns the per-message latencies (microseconds) until all clients had it.
std::vector<double> Measure(int port, int clients, int messages) {
    // All clients connect and handshake synchronously before the io thread runs; then messages are
    // posted one at a time, each timed until every client has it.
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);
    std::atomic<int> received{0};
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < clients; ++i) {
        auto r = std::make_unique<Receiver>(io, tls, &received);
        beast::get_lowest_layer(r->ws).connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        r->ws.next_layer().handshake(asio::ssl::stream_base::client);
        r->ws.handshake("localhost", std::string("/socket?token=") + kToken);
        r->Read();
        receivers.push_back(std::move(r));
    }
    // Started only after every handshake, so the io context is used by one thread.
    std::jthread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all registered

    std::vector<double> latencies;
    for (int m = 0; m < messages; ++m) {
        // The counter is cumulative: after message m each client has m+1 messages, so with 500
        // clients and m = 2 the target is 1500.
        const int target = (m + 1) * clients;
        const auto start = Clock::now();
        while (!kor::bus::PostSocketMsg({"device/state", {{"DeviceID", "bench"}, {"seq", m}}})) std::this_thread::yield();
        while (received.load(std::memory_order_acquire) < target) {
            // After 10 s without full delivery the whole process exits with status 1.
            if (Clock::now() - start > std::chrono::seconds(10)) {
                std::fprintf(stderr, "message %d did not reach every client\n", m);
                std::exit(1);
            }
            std::this_thread::yield();
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // A 5 ms gap before the next message.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Closing the sockets fails the pending reads and ends each Read chain; io.stop ends run, and
    // the jthread joins when Measure returns.
    for (auto& r : receivers) beast::get_lowest_layer(r->ws).close();
    io.stop();
    return latencies;
}

int main() {
    kor::test::TempDir dir;
    kor::test::MakeCertificate(dir / "c.pem", dir / "k.pem");
    const int port = kor::test::FreePort();
    // The certificate and key made above serve TLS on a loopback port.
    kor::websrv::Initialize({.port = port, .version = "bench\n", .tlsCert = (dir / "c.pem").string(),
                             .tlsKey = (dir / "k.pem").string(), .apiToken = kToken, .address = "127.0.0.1"},
                            {kor::websrv::wsocket::SocketRoute(kToken)});
    kor::websrv::wsocket::InitWebsocket();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // One client first, then 500, both against the same server in this run.
    const auto one = Measure(port, 1, 200);
    const auto many = Measure(port, 500, 200);
    std::printf("ws fan-out, PostSocketMsg to last receipt over TLS (200 messages):\n");
    std::printf("  1 client:    p50 %8.0f us  p99 %8.0f us\n", kor::bench::Percentile(one, 0.5), kor::bench::Percentile(one, 0.99));
    std::printf("  500 clients: p50 %8.0f us  p99 %8.0f us  (p99 ratio to 1 client: %.1f)\n", kor::bench::Percentile(many, 0.5),
                kor::bench::Percentile(many, 0.99), kor::bench::Percentile(many, 0.99) / kor::bench::Percentile(one, 0.99));
    std::fflush(stdout);
    std::_Exit(0);  // the server's threads live for the life of the process
}
