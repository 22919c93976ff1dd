/*
 * Test clients for the server's TLS port on 127.0.0.1. HttpsClient keeps one keep-alive connection
 * and reconnects after it closes. WsClient opens a WebSocket and reads messages with a time-out.
 * The raw exchange functions send bytes and return whatever comes back. All of them share one
 * client TLS context, and each object has its own io_context.
 */
#include "support/https_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>

namespace kor::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Built once, on first use, and shared by every stream in this file.
ssl::context& ClientTls() {
    static ssl::context tls = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_verify_mode(ssl::verify_none);  // the tests' certificates are self-signed
        return c;
    }();
    return tls;
}

// Header names are lowercased so tests can look them up in one spelling. A repeated header keeps
// only its last value.
HttpResult ToResult(const http::response<http::string_body>& response) {
    HttpResult result{static_cast<int>(response.result_int()), {}, response.body()};
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        result.headers[name] = std::string(field.value());
    }
    return result;
}

// Returns false if either the TCP connect or the TLS handshake fails.
bool ConnectTls(beast::ssl_stream<beast::tcp_stream>& stream, int port) {
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    beast::get_lowest_layer(stream).socket().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return false;
    stream.handshake(ssl::stream_base::client, ec);
    return !ec;
}

}  // namespace

struct HttpsClient::Impl {
    asio::io_context io;
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;
    int port;
    bool open = false;

    // A fresh stream replaces the used one, and bytes left in the buffer from the old connection
    // are dropped.
    void Connect() {
        stream.emplace(io, ClientTls());
        buffer.clear();
        open = ConnectTls(*stream, port);
    }
};

HttpsClient::HttpsClient(int port) : impl_(std::make_unique<Impl>()) {
    impl_->port = port;
    impl_->Connect();
}

HttpsClient::~HttpsClient() = default;

bool HttpsClient::Open() const { return impl_->open; }

HttpResult HttpsClient::Request(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body) {
    // One reconnect is tried if the last exchange closed the connection. If that fails, the result
    // is default-constructed.
    if (!impl_->open) impl_->Connect();
    if (!impl_->open) return {};
    http::request<http::string_body> request(http::string_to_verb(method), target, 11);
    request.set(http::field::host, "localhost");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    // Content-Length is set for POST even with an empty body, and for any method that has a body.
    if (method == "POST" || !body.empty()) request.prepare_payload();
    // For a method Beast does not know, the text is set directly so the server receives it as
    // given.
    if (http::string_to_verb(method) == http::verb::unknown) request.method_string(method);
    beast::error_code ec;
    beast::get_lowest_layer(*impl_->stream).expires_after(std::chrono::seconds(30));
    http::write(*impl_->stream, request, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD response announces a length but carries no body, so the parser must skip it;
    // otherwise the read would wait for bytes that never come.
    if (method == "HEAD") parser.skip(true);
    if (!ec) http::read(*impl_->stream, impl_->buffer, parser, ec);
    // An error marks the connection closed, and so does a response without keep-alive below;
    // either way the next Request reconnects.
    if (ec) {
        impl_->open = false;
        return {};
    }
    if (!parser.get().keep_alive()) impl_->open = false;
    return ToResult(parser.get());
}

struct WsClient::Impl {
    asio::io_context io;
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{io, ClientTls()};
    beast::flat_buffer buffer;
    bool connected = false;
    HttpResult refusal;
};

// If the upgrade is refused, the server's HTTP response is kept in refusal. On success the connect
// timer is cleared so that waiting for messages is not cut off.
WsClient::WsClient(int port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    if (!ConnectTls(impl_->ws.next_layer(), port)) return;
    beast::websocket::response_type response;
    beast::error_code ec;
    impl_->ws.handshake(response, "localhost", target, ec);
    if (ec) {
        impl_->refusal = ToResult(http::response<http::string_body>(response));
        return;
    }
    beast::get_lowest_layer(impl_->ws).expires_never();
    impl_->connected = true;
}

WsClient::~WsClient() = default;

bool WsClient::connected() const { return impl_->connected; }
const HttpResult& WsClient::refusal() const { return impl_->refusal; }

// would_block is a sentinel that the handler overwrites. If it survives run_for, no message came
// in time, so the socket is closed and the io_context runs until the cancelled read's handler has
// run, because that handler refers to this call's locals.
std::optional<std::string> WsClient::ReadText(std::chrono::milliseconds timeout) {
    if (!impl_->connected) return std::nullopt;
    beast::error_code result = asio::error::would_block;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    impl_->io.restart();
    impl_->io.run_for(timeout);
    if (result == asio::error::would_block) {
        // Time-out: the pending read is abandoned together with the connection.
        beast::get_lowest_layer(impl_->ws).close();
        impl_->io.restart();
        impl_->io.run();
        impl_->connected = false;
        return std::nullopt;
    }
    if (result) {
        impl_->connected = false;
        return std::nullopt;
    }
    // The whole message is taken and consumed, so the next read starts with an empty buffer.
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    impl_->buffer.consume(impl_->buffer.size());
    return text;
}

bool WsClient::SendText(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text), ec);
    return !ec;
}

// Closes the TCP socket without sending a WebSocket close frame.
void WsClient::Abort() {
    beast::get_lowest_layer(impl_->ws).close();
    impl_->connected = false;
}

namespace {

// Chains reads through next and returns every byte received before the peer closes, an error
// occurs or the time-out passes, including the bytes of the last read.
template <class Stream>
std::string ReadAll(Stream& stream, asio::io_context& io, std::chrono::milliseconds timeout) {
    std::string received;
    std::array<char, 4096> chunk;
    std::function<void()> next = [&] {
        stream.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
            received.append(chunk.data(), n);
            if (!ec) next();
        });
    };
    next();
    io.run_for(timeout);
    return received;
}

}  // namespace

// The bytes are written as given after the handshake, without HTTP framing. A failed connection
// also gives empty output.
std::string RawTlsExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    beast::ssl_stream<beast::tcp_stream> stream(io, ClientTls());
    if (!ConnectTls(stream, port)) return {};
    beast::error_code ec;
    asio::write(stream, asio::buffer(bytes), ec);
    return ReadAll(stream, io, timeout);
}

// The same exchange over plain TCP, without a handshake.
std::string RawTcpExchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (ec) return {};
    asio::write(socket, asio::buffer(bytes), ec);
    return ReadAll(socket, io, timeout);
}

}  // namespace kor::test
