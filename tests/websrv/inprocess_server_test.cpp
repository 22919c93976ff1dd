// The web server inside this process over real TLS: the push channel fed
// through PostSocketMsg to real WebSocket clients, and file serving through a
// route of the test's own.
#include "common/bus.h"
#include "support/https_client.h"
#include "support/korserver_instance.h"
#include "support/media_files.h"
#include "websrv/file_reply.h"
#include "websrv/websrv.h"
#include "websrv/wsocket/wsocket.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "fedcba9876543210fedcba9876543210";

class InProcessServer : public testing::Test {
protected:
    static TempDir& dir() {
        static TempDir d;
        return d;
    }

    // Runs once for the suite. Every test in this file therefore shares one server, one port, one
    // WebSocket queue and whatever state earlier tests left in it.
    static void SetUpTestSuite() {
        // The certificate and key must exist on disk before Initialize, which is only given their
        // paths.
        MakeCertificate(dir() / "c.pem", dir() / "k.pem");
        port_ = FreePort();
        websrv::Route files{"GET", "/files", [](websrv::Request& request) {
                                // The file is looked up in the shared directory under the query's
                                // name. A request without a name looks up the entry "-" in that
                                // directory.
                                return websrv::ServeFile(request, dir() / request.Query("name").value_or("-"));
                            }};
        // Describes the parts it got: name, file name, size, and where the content was.
        websrv::Route upload{"POST", "/upload",
                             [](websrv::Request& request) {
                                 // A form that failed to parse reaches the handler as formError.
                                 // It is answered with 400 and that text, which
                                 // RefusesWhatIsNotAForm searches for "closing boundary".
                                 if (request.formError) return websrv::Fail(400, *request.formError);
                                 boost::json::array parts;
                                 for (const auto& part : request.form.parts) {
                                     // A part written to disk reports its path, and one kept in
                                     // memory reports "memory". The large-upload test uses the
                                     // path afterwards to check that the file was removed.
                                     const std::string at = part.file ? part.file->string() : "memory";
                                     parts.push_back({{"name", part.name}, {"filename", part.filename},
                                                      {"size", part.size}, {"at", at},
                                                      {"exists", !part.file || std::filesystem::exists(*part.file)}});
                                 }
                                 return websrv::Succeed(std::move(parts));
                             },
                             true, true};
        // The server listens only on 127.0.0.1. The socket route, file route and upload route are
        // registered in the same call, and apiToken is the same value Target() puts in the socket
        // query.
        websrv::Initialize({.port = port_, .version = "test\n", .tlsCert = (dir() / "c.pem").string(),
                            .tlsKey = (dir() / "k.pem").string(), .apiToken = kToken, .address = "127.0.0.1"},
                           {websrv::wsocket::SocketRoute(kToken), std::move(files), std::move(upload)});
        websrv::wsocket::InitWebsocket();
        // Polls up to 100 times with a 50 ms pause (about 5 s) until a TLS connection opens, so
        // the first test does not race the listener. If it never opens, the loop just ends and the
        // tests fail on their own connects.
        for (int i = 0; i < 100 && !HttpsClient(port_).Open(); ++i) std::this_thread::sleep_for(50ms);
    }

    // The WebSocket route takes the token from the query string rather than from a header.
    static std::string Target() { return std::string("/socket?token=") + kToken; }

    // Offers until the queue takes it (the broadcaster drains it continuously).
    static void Post(const std::string& type, boost::json::value payload) {
        // PostSocketMsg returns false while the queue is full. Post retries every 1 ms, up to 2000
        // times (about 2 s), before failing the current test. FAIL() only returns from Post, so
        // the caller carries on.
        for (int i = 0; i < 2000; ++i) {
            if (bus::PostSocketMsg({type, payload})) return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "the WebSocket queue never drained";
    }

    // Static, so the static SetUpTestSuite and every test body share the one port chosen by
    // FreePort.
    static int port_;
};

int InProcessServer::port_ = 0;

using Push = InProcessServer;
using FileServing = InProcessServer;
using Upload = InProcessServer;

TEST_F(Push, EveryClientGetsEveryMessageInOrder) {
    // A client that never sends anything still receives.
    WsClient a(port_, Target()), b(port_, Target());
    ASSERT_TRUE(a.connected() && b.connected());
    // Without this pause the first pushes could be sent before the server has listed a client, and
    // that client would never see them.
    std::this_thread::sleep_for(100ms);  // both registered before the first push
    for (int i = 0; i < 20; ++i) Post("broadcast/status", {{"taskId", "t"}, {"state", i}});
    for (WsClient* client : {&a, &b})
        for (int i = 0; i < 20; ++i) {
            auto text = client->ReadText(5s);
            ASSERT_TRUE(text.has_value()) << i;
            // Compares the whole serialized envelope: type before payload, and the payload keys in
            // the order they were posted.
            EXPECT_EQ(*text, R"({"type":"broadcast/status","payload":{"taskId":"t","state":)" + std::to_string(i) + "}}");
        }
}

TEST_F(Push, AnAbruptlyClosedClientDoesNotStopTheOthers) {
    WsClient gone(port_, Target()), stays(port_, Target());
    ASSERT_TRUE(gone.connected() && stays.connected());
    std::this_thread::sleep_for(100ms);
    // Drops the connection without a WebSocket close, so the server can only notice it when it
    // next writes to that client.
    gone.Abort();
    Post("device/offline", {{"DeviceID", "d1"}});
    auto text = stays.ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"device/offline","payload":{"DeviceID":"d1"}})");
}

TEST_F(Push, AClientThatNeverReadsIsDroppedAndDelaysNobody) {
    WsClient stalled(port_, Target()), reader(port_, Target());
    ASSERT_TRUE(stalled.connected() && reader.connected());
    std::this_thread::sleep_for(100ms);
    // Far more than the socket buffers and the per-client backlog hold.
    const std::string big(4 * 1024, 'x');
    // Twice the per-client backlog, so a client that reads nothing must overflow its backlog
    // however the socket buffers absorb the rest.
    constexpr int kMessages = 2 * static_cast<int>(websrv::wsocket::kClientBacklog);
    // The producer keeps at most 64 messages ahead of the reader, so only the
    // stalled client can fall behind by a whole backlog.
    std::atomic<int> consumed = 0;
    // If an ASSERT in the reader loop returns early, the jthread destructor requests stop and
    // joins. The producer's stop_requested checks let it leave both loops instead of blocking that
    // join.
    std::jthread producer([&](std::stop_token stop) {
        for (int i = 0; i < kMessages && !stop.stop_requested(); ++i) {
            while (i - consumed.load() > 64 && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
            Post("device/state", {{"n", i}, {"pad", big}});
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        auto text = reader.ReadText(10s);
        ASSERT_TRUE(text.has_value()) << "reader stalled at " << i;
        ASSERT_NE(text->find("\"n\":" + std::to_string(i) + ","), std::string::npos) << i;
        // This atomic store is what lets the producer's wait loop see the reader's progress.
        consumed = i + 1;
    }
    // The stalled client was disconnected: reading it now ends with the close
    // after fewer than all messages.
    int got = 0;
    while (stalled.ReadText(5s)) ++got;
    EXPECT_LT(got, kMessages);
    EXPECT_FALSE(stalled.connected());
}

TEST_F(Push, AClientDroppedWhileItIsStillReadingLeavesTheServerWhole) {
    // It reads, but slower than a burst arrives: writes to it keep completing
    // while its backlog fills, and one is under way when it is dropped.
    WsClient slow(port_, Target());
    ASSERT_TRUE(slow.connected());
    std::this_thread::sleep_for(100ms);
    // Three backlogs of 512-byte payloads are sent with no flow control. Post's retries keep the
    // producer going while the queue is full.
    constexpr int kBurst = 3 * static_cast<int>(websrv::wsocket::kClientBacklog);
    std::jthread producer([] {
        for (int i = 0; i < kBurst; ++i) Post("device/state", {{"n", i}, {"pad", std::string(512, 'p')}});
    });
    int got = 0;
    // The 1 ms pause per message keeps this client slower than the burst. The loop ends when the
    // server closes it or after 3 s without a message.
    while (slow.ReadText(3s)) {
        ++got;
        std::this_thread::sleep_for(1ms);
    }
    // Joined before the fresh client connects, so no burst message can reach it and its first
    // message must be "after".
    producer.join();
    EXPECT_LT(got, kBurst);

    WsClient fresh(port_, Target());
    ASSERT_TRUE(fresh.connected());
    std::this_thread::sleep_for(100ms);
    Post("device/state", "after");
    auto text = fresh.ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"device/state","payload":"after"})");
}

TEST_F(Push, WithoutClientsMessagesAreDiscarded) {
    for (int i = 0; i < 1000; ++i) Post("device/state", i);
    // The broadcaster takes them all off the queue with nobody to send them to.
    for (int i = 0; i < 500 && bus::WsMessageChan().size() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(bus::WsMessageChan().size(), 0u);
    // An empty queue does not mean the broadcaster has finished with the last message it took. The
    // pause keeps that message from reaching the client connected next.
    std::this_thread::sleep_for(50ms);  // the last one taken is handed to no one
    // Connects only after the discarded messages, so its first read must be "fresh" and not one of
    // the earlier integers.
    WsClient late(port_, Target());
    ASSERT_TRUE(late.connected());
    std::this_thread::sleep_for(100ms);
    Post("device/state", "fresh");
    auto text = late.ReadText(5s);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"type":"device/state","payload":"fresh"})");
}

TEST_F(FileServing, RangesConditionsAndTypes) {
    const std::string text = "0123456789abcdefghij";
    dir().Write("notes.txt", text);
    // Makes a real 0.3 s MP3 file for the audio/mpeg check. This needs /usr/bin/ffmpeg with the
    // libmp3lame encoder.
    ChildProcess ffmpeg({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=0.3", "-codec:a", "libmp3lame", (dir() / "tone.mp3").string()});
    ASSERT_EQ(ffmpeg.Wait(60s), 0) << ffmpeg.Stderr();
    std::filesystem::create_directory(dir() / "folder");
    HttpsClient client(port_);

    const HttpResult whole = client.Request("GET", "/files?name=notes.txt");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, text);
    EXPECT_EQ(whole.headers.at("content-type"), "text/plain");
    EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");
    // The ETag and Last-Modified values from the full response are sent back below as
    // If-None-Match and If-Modified-Since.
    const std::string etag = whole.headers.at("etag");
    const std::string modified = whole.headers.at("last-modified");
    EXPECT_EQ(client.Request("GET", "/files?name=tone.mp3").headers.at("content-type"), "audio/mpeg");

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"first bytes", {{"Range", "bytes=0-4"}}, 206, "01234", "bytes 0-4/20"},
        {"open end", {{"Range", "bytes=15-"}}, 206, "fghij", "bytes 15-19/20"},
        {"suffix", {{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
        {"end past the file", {{"Range", "bytes=18-99"}}, 206, "ij", "bytes 18-19/20"},
        {"start past the file", {{"Range", "bytes=20-"}}, 416, nullptr, "bytes */20"},
        {"several ranges", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789abcdefghij", ""},
        {"not bytes", {{"Range", "lines=1-2"}}, 200, "0123456789abcdefghij", ""},
        {"etag matches", {{"If-None-Match", etag}}, 304, "", ""},
        {"etag differs", {{"If-None-Match", "\"other\""}}, 200, "0123456789abcdefghij", ""},
        {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
        {"modified since", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 200, "0123456789abcdefghij", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = client.Request("GET", "/files?name=notes.txt", c.headers);
        EXPECT_EQ(r.status, c.status);
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        const auto range = r.headers.find("content-range");
        // A missing Content-Range header is compared as "", matching the cases that expect none.
        EXPECT_EQ(range == r.headers.end() ? "" : range->second, c.contentRange);
    }
    // A missing name and a directory must both give 404.
    for (const char* missing : {"absent.txt", "folder"}) {
        const HttpResult r = client.Request("GET", std::string("/files?name=") + missing);
        EXPECT_EQ(r.status, 404) << missing;
    }
}

TEST_F(FileServing, LargeFileIsStreamedWhole) {
    // 3 MiB plus 17 bytes. Byte i is i*7 truncated to char (i = 37 gives 259, stored as 3), so a
    // dropped, repeated or shifted block would not compare equal.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    dir().Write("big.bin", big);
    HttpsClient client(port_);
    const HttpResult r = client.Request("GET", "/files?name=big.bin");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of body.
    EXPECT_TRUE(r.body == big);
    // 3145728 is 3 MiB, so the tail is exactly the last 17 bytes.
    const HttpResult tail = client.Request("GET", "/files?name=big.bin", {{"Range", "bytes=3145728-"}});
    ASSERT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == big.substr(3145728));
}

TEST_F(Upload, SmallPartsStayInMemoryLargeOnesGoToDiskAndAreRemoved) {
    HttpsClient client(port_);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "multipart/form-data; boundary=XyZ"}};
    // Two small parts, the second with empty content.
    const HttpResult small = client.Request("POST", "/upload", headers, MultipartBody("XyZ", {{"a.mp3", "abc"}, {"b.mp3", ""}}));
    ASSERT_EQ(small.status, 200) << small.body;
    auto parts = boost::json::parse(small.body).at("data").as_array();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].at("filename"), "a.mp3");
    // "abc" is 3 bytes, and the part is kept in memory.
    EXPECT_EQ(parts[0].at("size"), 3);
    EXPECT_EQ(parts[0].at("at"), "memory");

    const std::string big(40u << 20, 'm');  // beyond the 32 MiB held in memory
    const HttpResult large = client.Request("POST", "/upload", headers, MultipartBody("XyZ", {{"big.mp3", big}}));
    ASSERT_EQ(large.status, 200) << large.body;
    parts = boost::json::parse(large.body).at("data").as_array();
    ASSERT_EQ(parts.size(), 1u);
    // Compared as int64 because the JSON size is read back as a signed integer.
    EXPECT_EQ(parts[0].at("size").as_int64(), static_cast<std::int64_t>(big.size()));
    const std::string at(parts[0].at("at").as_string());
    ASSERT_NE(at, "memory");
    EXPECT_TRUE(parts[0].at("exists").as_bool()) << "the file is there while the handler runs";
    EXPECT_FALSE(std::filesystem::exists(at)) << "and gone after the request";
}

TEST_F(Upload, RefusesWhatIsNotAForm) {
    HttpsClient client(port_);
    const HttpResult json = client.Request("POST", "/upload", {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(json.status, 400);
    // Uses a fresh connection, so the second request does not rely on the server keeping the first
    // one open after its 400.
    HttpsClient again(port_);
    const HttpResult cut = again.Request("POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=q"}},
                                         "--q\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end");
    EXPECT_EQ(cut.status, 400);
    EXPECT_NE(cut.body.find("closing boundary"), std::string::npos) << cut.body;
}

}  // namespace
}  // namespace kor::test
