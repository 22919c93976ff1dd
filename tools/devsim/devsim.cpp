// devsim: simulated campus devices for tests, benchmarks and trying the
// server without hardware. One process stands for many devices: it reports
// their state over MQTT, obeys broadcast commands by joining the multicast
// group on the port it is told, checks every datagram it receives, and
// answers request/reply calls.
//
//   devsim --broker HOST:PORT [--count N] [--prefix ID] [--first-ip A.B.C.D]
//          [--flood N] [--rate R] [--rpc-delay-ms MS]
//
// Commands on standard input, one per line:
//   online all|I          full state report (address, scenario, idle call)
//   offline all|I         offline notice
//   ipcall I STATE        intercom state report
//   report I JSON         a report of the device with these extra keys
//   stats                 one JSON line of counters on standard output
//   quit                  stats, then exit 1 if any check failed, else 0
// I is the device's index, from 0. With --flood, devsim reports N times
// round-robin over its devices at R reports/s (0: as fast as the broker
// takes them), each report carrying its send time in microseconds as
// platform[0].states.sent_us, prints stats and exits.
#include <mqtt/async_client.h>

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The one multicast group that every start command's addr must name and that every listener joins.
constexpr const char* kGroup = "231.10.5.84";

struct Options {
    std::string broker;
    int count = 1;
    std::string prefix = "sim-";
    std::string firstIp = "127.0.1.1";
    long flood = 0;
    // 0 means flood without pacing; any positive value is reports per second.
    double rate = 0;
    int rpcDelayMs = 0;
};

// Counters are updated from the main thread, the MQTT callback thread and every listener thread.
// The mutex guards only lastError.
struct Counters {
    std::atomic<long> reports{0}, commands{0}, rpcs{0}, datagrams{0}, media{0}, control{0}, errors{0}, rtpGaps{0};
    std::mutex mutex;
    std::string lastError;

    // The count goes up before the lock is taken, so PrintStats can briefly see an error counted
    // before its message is stored.
    void Fail(const std::string& what) {
        ++errors;
        std::lock_guard lock(mutex);
        lastError = what;
    }
};

// One set of counters shared by every listener and the simulator, printed by PrintStats.
Counters counters;

// One joined port: every datagram is checked against the broadcast stream's format.
class PortListener {
public:
    // thread_ is declared last, so it starts only after the other members are initialised. It is
    // also destroyed first: the jthread asks Run to stop and joins it before the other members go
    // away.
    explicit PortListener(int port) : port_(port), thread_([this](std::stop_token stop) { Run(stop); }) {}

private:
    // Binding to the group address rather than INADDR_ANY means only datagrams sent to that group
    // and port arrive. SO_REUSEADDR lets another socket bind the same group and port.
    void Run(std::stop_token stop) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // 4 << 20 is a 4 MiB receive buffer, which absorbs bursts while Check runs.
        int buffer = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, kGroup, &local.sin_addr);
        ip_mreq join{};
        inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
        join.imr_interface.s_addr = htonl(INADDR_ANY);
        // On failure, the error is counted and the thread ends. The listener still stays in
        // Simulator::listeners_, so later starts on this port do not retry.
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
            counters.Fail("cannot join " + std::string(kGroup) + ":" + std::to_string(port_));
            close(fd);
            return;
        }
        // 65536 bytes holds the largest possible UDP datagram.
        unsigned char packet[65536];
        while (!stop.stop_requested()) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms timeout bounds how long a stop request waits. Timeouts and poll errors
            // both just loop.
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = recv(fd, packet, sizeof packet, 0);
            // A zero-length datagram still goes to Check, which counts it as short.
            if (n >= 0) Check(packet, static_cast<std::size_t>(n));
        }
        close(fd);
    }

    // Layout: byte 0 must be 0xD5, bytes 1–2 hold the payload length high byte first, byte 3 is
    // the type (0 for JSON control, 1 for media), and the payload follows. For example, D5 00 10
    // 01 followed by 16 bytes is a valid media datagram.
    void Check(const unsigned char* d, std::size_t size) {
        ++counters.datagrams;
        const std::string where = " on port " + std::to_string(port_);
        if (size < 4 || d[0] != 0xD5) return counters.Fail("bad flag or short datagram" + where);
        const std::size_t length = (std::size_t(d[1]) << 8) | d[2];
        if (length != size - 4) return counters.Fail("length field " + std::to_string(length) + " but " +
                                                      std::to_string(size - 4) + " payload bytes" + where);
        const unsigned char* payload = d + 4;
        if (d[3] == 0) return CheckControl(std::string(reinterpret_cast<const char*>(payload), length), where);
        if (d[3] != 1) return counters.Fail("unknown type " + std::to_string(d[3]) + where);
        ++counters.media;
        // Only media type "media" is checked as RTP. Other types are counted but not inspected.
        if (mediaType_ != "media") return;  // live voice is PCM, not RTP
        // The payload needs at least a 12-byte header. The top two bits of byte 0 must be 2, and
        // the low seven bits of byte 1 must be 14.
        if (length < 12 || (payload[0] >> 6) != 2 || (payload[1] & 0x7F) != 14)
            return counters.Fail("media sample is not RTP MPEG audio" + where);
        const uint16_t sequence = static_cast<uint16_t>((payload[2] << 8) | payload[3]);
        // After a control packet, nextSequence_ is -1, so the first sample sets the expectation.
        // Each mismatch counts one gap and resynchronises to the received number.
        if (nextSequence_ >= 0 && sequence != nextSequence_) ++counters.rtpGaps;
        // The uint16_t cast wraps, so 65535 is followed by an expected 0.
        nextSequence_ = static_cast<uint16_t>(sequence + 1);
    }

    // The text must be compact JSON with exactly the keys state, mediaName and mediaType, in that
    // order, all strings. For example, {"state":"play","mediaName":"a","mediaType":"media"}
    // passes, but the same text with a space after a colon fails. boost::json keeps insertion
    // order, which is what makes the order check work.
    void CheckControl(const std::string& text, const std::string& where) {
        ++counters.control;
        boost::system::error_code ec;
        json::value v = json::parse(text, ec);
        static const std::set<std::string> states{"play", "pause", "sleep", "stop"};
        const json::object* o = ec ? nullptr : v.if_object();
        const char* keys[] = {"state", "mediaName", "mediaType"};
        bool ok = o && o->size() == 3 && text.find_first_of(" \n\t") == std::string::npos;
        for (std::size_t i = 0; ok && i < 3; ++i)
            ok = (o->begin() + i)->key() == keys[i] && (o->begin() + i)->value().is_string();
        // When ok is false, the condition short-circuits before o->at, so a null o is never
        // dereferenced.
        if (!ok || !states.contains(std::string(o->at("state").as_string())))
            return counters.Fail("bad control packet " + text + where);
        // A new item or state starts a new RTP stream.
        mediaType_ = std::string(o->at("mediaType").as_string());
        nextSequence_ = -1;
    }

    int port_;
    std::string mediaType_ = "media";
    // -1 means no sequence number is expected yet.
    int nextSequence_ = -1;
    std::jthread thread_;
};

// devices_ and index_ are filled once in the constructor and only read afterwards. The callback
// thread may then use them without a lock, except for each device's broadcast field, which
// devicesMutex_ guards.
class Simulator {
public:
    explicit Simulator(Options options)
        : options_(std::move(options)),
          client_("tcp://" + options_.broker, "devsim-" + std::to_string(getpid()), nullptr) {
        in_addr first{};
        if (inet_pton(AF_INET, options_.firstIp.c_str(), &first) != 1) throw std::runtime_error("bad --first-ip");
        for (int i = 0; i < options_.count; ++i) {
            char id[64];
            // The id is the prefix plus a zero-padded four-digit index, such as sim-0007; from
            // index 10000 on, the number is simply longer.
            std::snprintf(id, sizeof id, "%s%04d", options_.prefix.c_str(), i);
            in_addr a{htonl(ntohl(first.s_addr) + static_cast<uint32_t>(i))};
            char ip[INET_ADDRSTRLEN];
            devices_.push_back({id, inet_ntop(AF_INET, &a, ip, sizeof ip), {}});
            index_[id] = static_cast<std::size_t>(i);
        }
        // The callback is set before connecting and subscribing, so no message arrives before
        // there is a handler for it.
        client_.set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
        client_.connect(mqtt::connect_options_builder().clean_session(true).keep_alive_interval(30s).finalize())->wait();
        // The last topic level is the device id that OnMessage looks up. Ids this process does not
        // own are ignored.
        client_.subscribe("korvane/device/control/+", 0)->wait();
        client_.subscribe("korvane/srv/rpc/request/+", 0)->wait();
    }

    // Flood mode skips standard input entirely. Both modes exit 1 when any check failed.
    int Run() {
        if (options_.flood > 0) {
            Flood();
            PrintStats();
            return counters.errors ? 1 : 0;
        }
        std::cout << "devsim ready " << devices_.size() << " devices" << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream words(line);
            std::string verb, which;
            words >> verb >> which;
            // quit leaves the loop so the shared PrintStats after it runs, as it does at end of
            // input.
            if (verb == "quit") break;
            if (verb == "stats") PrintStats();
            else if (verb == "online") ForEach(which, [&](std::size_t i) { Publish(i, FullReport(i)); });
            else if (verb == "offline") ForEach(which, [&](std::size_t i) {
                client_.publish("korvane/device/offline", json::serialize(json::object{{"DeviceID", devices_[i].id}}))->wait();
            });
            else if (verb == "ipcall") {
                std::string state;
                words >> state;
                // With no state word, the report carries an empty state.
                ForEach(which, [&](std::size_t i) { Publish(i, {{"ipcall", {{"state", state}}}}); });
            } else if (verb == "report") {
                std::string rest;
                // rest holds everything after the device word, which is parsed as one JSON object.
                std::getline(words, rest);
                boost::system::error_code ec;
                json::value extra = json::parse(rest, ec);
                if (ec || !extra.is_object()) std::cout << "error: report needs a JSON object" << std::endl;
                else ForEach(which, [&](std::size_t i) { Publish(i, extra.as_object()); });
            } else if (!verb.empty()) {
                std::cout << "error: unknown command " << verb << std::endl;
            }
        }
        PrintStats();
        return counters.errors ? 1 : 0;
    }

private:
    struct Device {
        std::string id;
        std::string ip;
        json::object broadcast;  // what it last reported
    };

    // which is "all" or a decimal index. stoul reads a leading number, so "3x" means device 3,
    // while "-1" wraps to a huge value and is reported as no such device.
    template <class Fn>
    void ForEach(const std::string& which, Fn fn) {
        if (which == "all") {
            for (std::size_t i = 0; i < devices_.size(); ++i) fn(i);
            return;
        }
        try {
            const std::size_t i = std::stoul(which);
            if (i < devices_.size()) return fn(i);
        } catch (const std::exception&) {
        }
        std::cout << "error: no device " << which << std::endl;
    }

    // If the device last reported a broadcast task, the full report repeats it, so coming back
    // online restores that state.
    json::object FullReport(std::size_t i) {
        const Device& d = devices_[i];
        json::object report{
            {"base", {{"devid", d.id}, {"name", "Simulated " + d.id}, {"ipaddr", d.ip}, {"server", options_.broker},
                      {"version", {{"hardware", "sim"}, {"software", "1.0"}}}}},
            {"scenario", {{"user", ""}, {"scenario", {{"id", ""}, {"name", ""}}}, {"list", json::array{}}}},
            {"ipcall", {{"state", "idle"}}},
            {"updateAll", true}};
        // OnBroadcast writes broadcast from the callback thread, hence the lock.
        std::lock_guard lock(devicesMutex_);
        if (!d.broadcast.empty()) report["broadcast"] = d.broadcast;
        return report;
    }

    // Waiting keeps the client's send buffer from overflowing when thousands
    // of devices report at once; the client's own callback thread must not wait.
    void Publish(std::size_t i, json::object keys, bool waitUntilSent = true) {
        json::object report{{"DeviceID", devices_[i].id}};
        // Copied keys override earlier ones, including DeviceID if the extra keys contain it.
        for (auto& [k, v] : keys) report[k] = v;
        auto token = client_.publish("korvane/device/state", json::serialize(report));
        if (waitUntilSent) token->wait();
        // Counts the report when it is queued, whether or not it was waited for.
        ++counters.reports;
    }

    void Flood() {
        const auto start = std::chrono::steady_clock::now();
        for (long n = 0; n < options_.flood; ++n) {
            // Each send is scheduled relative to start, not to the previous send, so sleeps do not
            // add up. For example, at --rate 1000 report 500 goes out at 0.5 s.
            if (options_.rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(n / options_.rate));
            const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch());
            json::object states{{"sent_us", now.count()}, {"n", n}};
            json::object point{{"index", 0}, {"class", "bench"}, {"enable", true}, {"name", "t"}, {"states", states}};
            auto token = client_.publish(mqtt::make_message(
                "korvane/device/state",
                json::serialize(json::object{{"DeviceID", devices_[static_cast<std::size_t>(n) % devices_.size()].id},
                                             {"platform", json::array{point}}})));
            ++counters.reports;
            // Keep the client's own buffer small: wait for every 64th message to leave.
            if (n % 64 == 63) token->wait();
        }
    }

    // Topics end in a device id. Commands for ids not in index_ are dropped without being counted.
    void OnMessage(const mqtt::const_message_ptr& m) {
        const std::string& topic = m->get_topic();
        const std::string id = topic.substr(topic.rfind('/') + 1);
        auto found = index_.find(id);
        if (found == index_.end()) return;
        boost::system::error_code ec;
        json::value body = json::parse(m->get_payload_str(), ec);
        if (ec || !body.is_object()) return counters.Fail("command for " + id + " is not a JSON object");
        if (topic.starts_with("korvane/srv/rpc/request/")) return AnswerRpc(id, body.as_object());
        // Only device control messages count as commands, and only their broadcast key is acted
        // on.
        ++counters.commands;
        if (const json::value* b = body.as_object().if_contains("broadcast")) OnBroadcast(found->second, *b);
    }

    // The reply echoes uuid and action, with null when there is no action. A detached thread per
    // reply applies --rpc-delay-ms without blocking the callback thread, so delayed replies may go
    // out in any order.
    void AnswerRpc(const std::string& id, const json::object& request) {
        ++counters.rpcs;
        const json::value* uuid = request.if_contains("uuid");
        if (!uuid || !uuid->is_string()) return counters.Fail("rpc request without uuid for " + id);
        json::object reply{{"status", 0}, {"msg", "ok"}, {"uuid", *uuid},
                           {"data", {{"device", id}, {"action", request.contains("action") ? request.at("action") : nullptr}}}};
        std::thread([this, text = json::serialize(reply)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.rpcDelayMs));
            client_.publish("korvane/device/rpc/response", text);
        }).detach();
    }

    // A device plays the task it is told to start and reports it; a stop for its task ends it.
    void OnBroadcast(std::size_t i, const json::value& command) {
        const json::object* b = command.if_object();
        auto text = [&](const char* key) {
            // A command that is not an object reads as empty fields, so its empty state is counted
            // as an error.
            const json::value* v = b ? b->if_contains(key) : nullptr;
            return v && v->is_string() ? std::string(v->as_string()) : std::string();
        };
        const std::string state = text("state"), addr = text("addr");
        if (state == "start") {
            const std::string prefix = std::string(kGroup) + ":";
            int port = 0;
            // addr must be "<group>:<port>" with a port from 1 to 65535. atoi stops at the first
            // non-digit, so a trailing suffix is ignored.
            if (!addr.starts_with(prefix) || (port = std::atoi(addr.c_str() + prefix.size())) <= 0 || port > 65535)
                return counters.Fail("start command with a bad addr \"" + addr + "\"");
            // A stop never closes the port's listener. Once joined, a port stays joined.
            Listen(port);
        } else if (state != "stop") {
            return counters.Fail("broadcast command with state \"" + state + "\"");
        }
        // Missing taskid and taskname are reported as empty strings, and addr is left out when
        // empty.
        json::object reported{{"taskid", text("taskid")}, {"state", state}, {"taskname", text("taskname")}};
        if (!addr.empty()) reported["addr"] = addr;
        {
            std::lock_guard lock(devicesMutex_);
            devices_[i].broadcast = reported;
        }
        Publish(i, {{"broadcast", reported}}, false);
    }

    // One listener per port for the whole process, shared by all devices. The lock matters because
    // commands for many devices can name the same port.
    void Listen(int port) {
        std::lock_guard lock(listenersMutex_);
        if (!listeners_.contains(port)) listeners_.emplace(port, std::make_unique<PortListener>(port));
    }

    // Each counter is loaded separately, so the line is not a single consistent snapshot while
    // listeners are still receiving.
    void PrintStats() {
        std::lock_guard lock(counters.mutex);
        json::object stats{{"devices", devices_.size()},     {"reports", counters.reports.load()},
                           {"commands", counters.commands.load()}, {"rpcs", counters.rpcs.load()},
                           {"datagrams", counters.datagrams.load()}, {"media", counters.media.load()},
                           {"control", counters.control.load()}, {"errors", counters.errors.load()},
                           {"rtp_gaps", counters.rtpGaps.load()}, {"last_error", counters.lastError}};
        std::cout << json::serialize(stats) << std::endl;
    }

    Options options_;
    mqtt::async_client client_;
    // The size is fixed after construction, so device indices stay valid.
    std::vector<Device> devices_;
    std::mutex devicesMutex_;  // guards each device's broadcast state
    std::map<std::string, std::size_t> index_;
    std::mutex listenersMutex_;
    std::map<int, std::unique_ptr<PortListener>> listeners_;
};

// Options come in key/value pairs. An even argc means a key was left without a value, for example
// "devsim --broker h:1883 --count", and this is rejected below. A non-numeric value makes
// stoi/stol/stod throw, which main reports.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--broker") o.broker = value;
        else if (key == "--count") o.count = std::stoi(value);
        else if (key == "--prefix") o.prefix = value;
        else if (key == "--first-ip") o.firstIp = value;
        else if (key == "--flood") o.flood = std::stol(value);
        else if (key == "--rate") o.rate = std::stod(value);
        else if (key == "--rpc-delay-ms") o.rpcDelayMs = std::stoi(value);
        else throw std::invalid_argument("unknown option " + key);
    }
    // The same message is used for a count below 1 as for a missing broker.
    if (argc % 2 == 0 || o.broker.empty() || o.count < 1) throw std::invalid_argument("missing --broker HOST:PORT");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Simulator simulator(ParseOptions(argc, argv));
        const int result = simulator.Run();
        std::fflush(nullptr);
        // _Exit skips destructors and stdio flushing, hence the explicit fflush first. Listener
        // threads and the MQTT client are never torn down.
        std::_Exit(result);  // the MQTT client's threads may still be delivering
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devsim: %s\nusage: devsim --broker HOST:PORT [--count N] [--prefix ID] "
                             "[--first-ip A.B.C.D] [--flood N] [--rate R] [--rpc-delay-ms MS]\n", e.what());
        // 2 means bad usage or a start-up failure, as opposed to 1 for failed checks.
        return 2;
    }
}
