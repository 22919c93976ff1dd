// The web front of the running korserver binary over real TLS.
#include "support/https_client.h"
#include "support/korserver_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// The header every authorised request sends; its value is the token the test instance is
// configured with.
const std::pair<std::string, std::string> kTokenHeader{"token", KorserverInstance::kToken};
// Refused requests still get HTTP 200, so tests detect a refusal by comparing the body exactly,
// not by the status.
constexpr const char* kAuthFailed = R"({"msg":"Authentication failed","status":1})";

// All TEST_F cases share one korserver process for the whole suite. Earlier tests, such as the
// ones that break connections, therefore affect the process that later tests check.
class WebFront : public testing::Test {
protected:
    // The failure message carries the process's stdout and stderr, so a server that never starts
    // serving shows why.
    static void SetUpTestSuite() {
        server_ = new KorserverInstance();
        ASSERT_TRUE(server_->WaitUntilServing()) << server_->process().Stdout() << server_->process().Stderr();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static int port() { return server_->port(); }
    static KorserverInstance* server_;
};

KorserverInstance* WebFront::server_ = nullptr;

// Each of the four CORS headers must be present with exactly these values. Callers use it on
// refusals, 204s and 404s as well as on successes.
void ExpectCors(const HttpResult& r) {
    EXPECT_EQ(r.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(r.headers.at("access-control-allow-credentials"), "true");
    EXPECT_EQ(r.headers.at("access-control-allow-headers"), "Origin, Content-Type, Accept, token");
    EXPECT_EQ(r.headers.at("access-control-allow-methods"), "POST, GET, PUT");
}

TEST_F(WebFront, VersionWithAndWithoutToken) {
    HttpsClient client(port());
    // The first request carries no token header.
    const HttpResult refused = client.Request("GET", "/api/server/version");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.body, kAuthFailed);
    EXPECT_EQ(refused.headers.at("content-type"), "application/json; charset=utf-8");
    ExpectCors(refused);

    const HttpResult version = client.Request("GET", "/api/server/version", {kTokenHeader});
    EXPECT_EQ(version.status, 200);
    EXPECT_EQ(version.body, R"({"data":"1.1.1\n","msg":"","status":0})");
    EXPECT_EQ(version.headers.at("content-type"), "application/json; charset=utf-8");
    ExpectCors(version);
    // Open() after two requests checks that the server kept the connection alive instead of
    // closing it.
    EXPECT_TRUE(client.Open()) << "keep-alive";
    EXPECT_EQ(client.Request("GET", "/api/server/version", {kTokenHeader}).status, 200) << "second request, same connection";
}

// A token is accepted only from the header and only on an exact match. The right token in the
// query string, a differently cased string and an empty header are all refused.
TEST_F(WebFront, TokenOnlyInTheHeaderAndExact) {
    HttpsClient client(port());
    const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(client.Request("GET", std::string("/api/server/version?token=") + KorserverInstance::kToken).body,
              kAuthFailed);
    EXPECT_EQ(client.Request("GET", "/api/server/version", {{"token", upper}}).body, kAuthFailed);
    EXPECT_EQ(client.Request("GET", "/api/server/version", {{"token", ""}}).body, kAuthFailed);
}

// OPTIONS answers 204 for any path without a token, even an unknown one or /socket, and sends no
// body or content-length.
TEST_F(WebFront, OptionsUnknownPathsAndRedirects) {
    HttpsClient client(port());
    for (const char* path : {"/api/server/version", "/anything/at/all", "/socket"}) {
        const HttpResult r = client.Request("OPTIONS", path);
        EXPECT_EQ(r.status, 204) << path;
        EXPECT_EQ(r.body, "") << path;
        EXPECT_FALSE(r.headers.contains("content-length")) << path;
        ExpectCors(r);
    }
    // An unknown route with a valid token gets a plain-text 404 that still carries the CORS
    // headers.
    const HttpResult missing = client.Request("GET", "/api/no/such/route", {kTokenHeader});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found");
    ExpectCors(missing);

    // No token is sent here, yet GET still answers 301. The trailing-slash redirect therefore
    // happens before the token check, and it keeps the query string.
    const HttpResult get = client.Request("GET", "/api/server/version/?x=1");
    EXPECT_EQ(get.status, 301);
    EXPECT_EQ(get.headers.at("location"), "/api/server/version?x=1");
    // The same trailing slash on POST is not redirected, because version has no POST route.
    const HttpResult post = client.Request("POST", "/api/server/version/");
    EXPECT_EQ(post.status, 404) << "no POST route to redirect to";
}

TEST_F(WebFront, SocketIsNotGuardedByTheHeader) {
    HttpsClient client(port());
    // /socket ignores the header token and answers with the ordinary refusal body.
    const HttpResult r = client.Request("GET", "/socket", {kTokenHeader});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kAuthFailed) << "the header token does not open /socket";
    ExpectCors(r);
    // The query token passes the check, but a plain GET without the WebSocket upgrade is then
    // rejected with 400.
    const HttpResult notUpgrade = client.Request("GET", std::string("/socket?token=") + KorserverInstance::kToken);
    EXPECT_EQ(notUpgrade.status, 400) << "a right token without a WebSocket handshake";
}

TEST_F(WebFront, OversizedInputGetsAClearStatus) {
    // The refusal comes as soon as the declared length is read, before any body.
    const std::string body = RawTlsExchange(
        port(), "POST /api/server/version HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n\r\n", 5s);
    EXPECT_TRUE(body.starts_with("HTTP/1.1 413")) << body;
    HttpsClient header(port());
    // A single 20000-byte header must be refused with 431.
    const HttpResult head = header.Request("GET", "/api/server/version", {{"x-big", std::string(20000, 'a')}});
    EXPECT_EQ(head.status, 431);
    // A fresh client after both refusals shows the server is still serving.
    HttpsClient after(port());
    EXPECT_EQ(after.Request("GET", "/api/server/version", {kTokenHeader}).status, 200);
}

TEST_F(WebFront, MalformedAndBrokenConnectionsLeaveTheServerServing) {
    const std::string garbage = RawTlsExchange(port(), "THIS IS NOT HTTP\r\n\r\n", 5s);
    EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
    // Plain TCP to the TLS port must not be served; any answer other than a 200 passes.
    const std::string plain = RawTcpExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
    EXPECT_FALSE(plain.starts_with("HTTP/1.1 200")) << "plain HTTP on the TLS port is not served";
    // A connection that stops half-way through its request.
    (void)RawTlsExchange(port(), "GET /api/server/version HTTP/1.1\r\nHost: x\r\n", 200ms);
    // Twenty TCP connections each send four bytes and hang up after 50 ms.
    for (int i = 0; i < 20; ++i) (void)RawTcpExchange(port(), "\x16\x03\x01\x00", 50ms);
    HttpsClient client(port());
    EXPECT_EQ(client.Request("GET", "/api/server/version", {kTokenHeader}).status, 200);
    // Wait(0ms) returning no value means the process is still running.
    EXPECT_FALSE(server_->process().Wait(0ms).has_value()) << "korserver ended";
}

// Counts the entries in /proc/<pid>/fd, one per open descriptor of that process; this works only
// on Linux.
std::size_t OpenDescriptors(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

TEST_F(WebFront, BrokenConnectionsLeaveNoDescriptorBehind) {
    const pid_t pid = server_->process().pid();
    { HttpsClient warm(port()); (void)warm.Request("GET", "/api/server/version", {kTokenHeader}); }
    std::this_thread::sleep_for(200ms);
    const std::size_t before = OpenDescriptors(pid);
    // Each of the 30 rounds breaks three connections: a TCP connection with a truncated start, a
    // TLS request cut off midway, and an aborted WebSocket.
    for (int i = 0; i < 30; ++i) {
        (void)RawTcpExchange(port(), "\x16\x03\x01", 20ms);
        (void)RawTlsExchange(port(), "GET /api/server/version HTTP/1.1\r\nHost: x\r\n", 20ms);
        WsClient ws(port(), std::string("/socket?token=") + KorserverInstance::kToken);
        ws.Abort();
    }
    std::size_t after = OpenDescriptors(pid);
    // Polls at most 100 times, 100 ms apart, so the server has up to about 10 s to drop back to
    // the baseline.
    for (int i = 0; i < 100 && after > before; ++i) {  // closes finish asynchronously
        std::this_thread::sleep_for(100ms);
        after = OpenDescriptors(pid);
    }
    EXPECT_LE(after, before);
}

// A WebSocket is accepted only with the token in the query. A refused handshake gets the same 200
// status and refusal body as a refused HTTP request.
TEST_F(WebFront, WebSocketTokenCheck) {
    WsClient good(port(), std::string("/socket?token=") + KorserverInstance::kToken);
    EXPECT_TRUE(good.connected());
    for (const char* target : {"/socket", "/socket?token=wrong"}) {
        WsClient refused(port(), target);
        EXPECT_FALSE(refused.connected()) << target;
        EXPECT_EQ(refused.refusal().status, 200) << target;
        EXPECT_EQ(refused.refusal().body, kAuthFailed) << target;
    }
    // Text that is not JSON, and an invalid token: logged, not answered, still connected.
    ASSERT_TRUE(good.SendText("not json"));
    ASSERT_TRUE(good.SendText(R"({"token":"abc"})"));
    // The log line shows the invalid token was parsed and rejected. The socket stays open, and
    // ReadText below checks that nothing is sent back.
    EXPECT_TRUE(server_->process().WaitForOutput("Parser token", 10s));
    EXPECT_FALSE(good.ReadText(500ms).has_value()) << "nothing is answered";
}

TEST_F(WebFront, LogsEveryRequest) {
    HttpsClient client(port());
    // The query string is part of the request, but the expected log text below holds only the
    // path. The method is padded to eight characters: GET followed by five spaces.
    ASSERT_EQ(client.Request("GET", "/api/server/version?logged=1", {kTokenHeader}).status, 200);
    EXPECT_TRUE(server_->process().WaitForOutput("| 200 |", 5s));
    EXPECT_NE(server_->process().Stdout().find("GET     \"/api/server/version\""), std::string::npos);
}

// Gets its own instance with a certificate path that does not exist. The TLS handler must report
// the failure while the process still starts and keeps running.
TEST(WebFrontFailure, MissingCertificateLeavesTheRestRunning) {
    KorserverInstance server(R"("tls-cert": "/nonexistent/server.crt")");
    ASSERT_TRUE(server.process().WaitForOutput("TlsHandler", 20s)) << server.process().Stdout();
    EXPECT_TRUE(server.process().WaitForOutput("started", 10s));
    EXPECT_FALSE(server.process().Wait(0ms).has_value());
}

// With an empty configured token, an empty header token and an empty query token are both refused,
// so an empty token never matches.
TEST(WebFrontFailure, NoApiTokenRefusesEverythingAndWarns) {
    KorserverInstance server(R"("api-token": "")");
    ASSERT_TRUE(server.WaitUntilServing());
    EXPECT_TRUE(server.process().WaitForOutput("no api-token is configured", 5s));
    HttpsClient client(server.port());
    EXPECT_EQ(client.Request("GET", "/api/server/version", {{"token", ""}}).body, kAuthFailed);
    WsClient ws(server.port(), "/socket?token=");
    EXPECT_FALSE(ws.connected());
}

}  // namespace
}  // namespace kor::test
