// Clients that tests use against the server over real TLS: HTTP/1.1 with
// keep-alive, WebSocket, and raw bytes for malformed input.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kor::test {

struct HttpResult {
    int status = 0;  // 0: the connection failed or was closed
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One TLS connection, reused for every request while the server keeps it open.
class HttpsClient {
public:
    explicit HttpsClient(int port);
    ~HttpsClient();

    HttpResult Request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "");
    bool Open() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WsClient {
public:
    // Connects and upgrades; on refusal, `refusal` holds the HTTP reply.
    WsClient(int port, const std::string& target);
    ~WsClient();

    bool connected() const;
    const HttpResult& refusal() const;
    std::optional<std::string> ReadText(std::chrono::milliseconds timeout);
    bool SendText(const std::string& text);
    // Drops the TCP connection without a closing handshake.
    void Abort();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends raw bytes over TLS and returns what comes back until the server
// closes (or the time-out); empty when the handshake itself failed.
std::string RawTlsExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);
// Sends plain bytes over TCP (no TLS) and returns what comes back.
std::string RawTcpExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout);

}  // namespace kor::test
