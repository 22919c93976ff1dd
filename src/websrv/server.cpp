// The Beast-based listener and HTTP sessions. Handlers that may block run
// on a bounded worker pool; the I/O threads only read, route and write.
#include "common/log.h"
#include "websrv/multipart.h"
#include "websrv/websrv.h"
#include "websrv/wsocket/accept.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <thread>

namespace kor::websrv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Ordinary bodies are capped at 4 MiB held in memory, while multipart routes stream up to 2 GiB
// through MultipartReader. The idle timeout covers waiting for a request or a form chunk; the I/O
// timeout covers the handshake, writes and shutdown.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::uint64_t kFormLimit = 2ull << 30;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kIoTimeout = std::chrono::seconds(30);
// Threads of the pool that runs blocking handlers, separate from the I/O threads.
constexpr std::size_t kWorkers = 16;

// Writes one line per request to stdout: local time, status, duration in milliseconds to three
// decimals, peer address, method and path. Flushing makes each line appear at once even when
// stdout is buffered.
void AccessLog(int status, std::chrono::steady_clock::duration took, const Request& request) {
    const auto now = std::chrono::system_clock::now();
    const std::string line = fmt::format(
        "[websrv] {:%Y/%m/%d - %H:%M:%S} | {:3d} | {:>10} | {:>15} | {:<7} \"{}\"\n",
        fmt::localtime(std::chrono::system_clock::to_time_t(now)), status,
        fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(took).count()), request.remote,
        request.method, request.path);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// A body that sends one part of a file, read in chunks as it is written.
struct FileSliceBody {
    // The open file and the slice of it to send. size() reports length, so prepare_payload sets
    // Content-Length to the slice rather than the whole file.
    struct value_type {
        beast::file file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
    public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        // Seeks to the start of the slice once before the first get, and a failed seek is reported
        // through ec.
        void init(beast::error_code& ec) {
            body_.file.seek(body_.offset, ec);
            remain_ = body_.length;
        }

        // Returns up to 64 KiB per call from chunk_, with a flag that tells Beast whether more
        // follows. A 150 KiB slice goes out as 64, 64 and 22 KiB, the last with false.
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            const auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof chunk_));
            if (amount == 0) return boost::none;
            const std::size_t n = body_.file.read(chunk_, amount, ec);
            if (ec) return boost::none;
            if (n == 0) {
                ec = http::error::short_read;  // the file shrank while being sent
                return boost::none;
            }
            remain_ -= n;
            return {{asio::const_buffer(chunk_, n), remain_ > 0}};
        }

    private:
        value_type& body_;
        std::uint64_t remain_ = 0;
        char chunk_[64 * 1024];
    };
};

class Server;

// One session per TLS connection. Every asynchronous callback holds a shared_ptr to it, so it
// lives as long as some operation is pending. A request goes Read, OnHeader, then OnBody or
// ReadForm/OnFormChunk, then Dispatch, Respond and Send, whose completion loops back to Read on
// keep-alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, ssl::context& tls, Server& server)
        : stream_(std::move(socket), tls), server_(server) {}

    void Run() {
        // If the handshake fails or times out, no callback stays pending and the session is
        // destroyed with its socket.
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        stream_.async_handshake(ssl::stream_base::server,
                                [self = shared_from_this()](beast::error_code ec) {
                                    if (!ec) self->Read();
                                });
    }

private:
    void Read();
    void OnHeader(beast::error_code ec);
    void OnBody(beast::error_code ec);
    void ReadForm();
    void OnFormChunk(beast::error_code ec);
    void FormUnreadable(std::string why);
    void Dispatch();
    void Respond(Reply reply);
    template <class Response>
    void Send(std::shared_ptr<Response> response, Reply reply);
    void Refuse(http::status status, std::string body);
    void Close() {
        beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
        // The TCP socket is closed whatever the TLS shutdown reports.
        stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::get_lowest_layer(self->stream_).close();
        });
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    // header_ reads only the header. It is then moved into parser_ for an ordinary body, or into
    // formParser_ for a streamed form.
    std::optional<http::request_parser<http::empty_body>> header_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::request_parser<http::buffer_body>> formParser_;
    std::optional<MultipartReader> form_;
    // Receive buffer for streamed form bodies; each read fills it and its bytes go straight to the
    // MultipartReader.
    std::array<char, 64 * 1024> chunk_;
    Router::Decision decision_;
    Request request_;
    std::string remote_;  // the peer's address, looked up once per connection
    bool keepAlive_ = false;
    unsigned version_ = 11;
    std::chrono::steady_clock::time_point started_;
    Server& server_;
};

class Server {
public:
    Server(const Config& config, std::vector<Route> routes)
        : config_(config), router_(config.apiToken), tls_(ssl::context::tls_server), workers_(kWorkers) {
        for (Route& route : routes) router_.Add(std::move(route));
        // hardware_concurrency may return 0, so at least one context is made. The 1 tells each
        // io_context that only one thread runs it.
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
    }

    // Returns only when the listener cannot be set up.
    void Run() {
        beast::error_code ec;
        // Only TLS 1.2 and newer are offered.
        tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // Each step runs only if every earlier one succeeded, so ec holds the first failure, which
        // is logged at debug level before Run returns.
        tls_.use_certificate_chain_file(config_.tlsCert, ec);
        if (!ec) tls_.use_private_key_file(config_.tlsKey, ssl::context::pem, ec);
        tcp::acceptor acceptor(*contexts_[0]);
        asio::ip::address address;
        if (!ec) address = asio::ip::make_address(config_.address, ec);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(config_.port));
        if (!ec) acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            log::Named("websrv")->debug("TlsHandler {}", ec.message());
            return;
        }
        // acceptor_ points at a local variable. That works because this thread stays inside
        // contexts_[0]->run() below, which keeps work while an accept is pending.
        acceptor_ = &acceptor;
        Accept();
        std::vector<std::jthread> others;
        for (std::size_t i = 1; i < contexts_.size(); ++i)
            others.emplace_back([context = contexts_[i].get()] {
                auto guard = asio::make_work_guard(*context);
                context->run();
            });
        contexts_[0]->run();
    }

    const Router& router() const { return router_; }
    asio::thread_pool& workers() { return workers_; }

private:
    // Each connection lives on one I/O thread's own context, taken in turn:
    // no locking between I/O threads, as with one process per core.
    void Accept() {
        // Round-robin: the socket is accepted onto the next context, so all of that connection's
        // handlers run on its one thread.
        asio::io_context& context = *contexts_[next_++ % contexts_.size()];
        acceptor_->async_accept(context, [this](beast::error_code ec, tcp::socket socket) {
            if (!ec) {
                // Disables Nagle's algorithm so small replies are not held back; a failure here is
                // ignored.
                socket.set_option(tcp::no_delay(true), ec);
                std::make_shared<HttpSession>(std::move(socket), tls_, *this)->Run();
            }
            // Re-armed after every result, errors included, so the acceptor keeps listening.
            Accept();
        });
    }

    Config config_;
    Router router_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::size_t next_ = 0;
    ssl::context tls_;
    asio::thread_pool workers_;
    tcp::acceptor* acceptor_ = nullptr;
};

void HttpSession::Read() {
    // Resets the request, so a timeout or parse failure is logged with method "-" rather than the
    // previous request's path.
    request_ = Request{};
    request_.method = "-";  // what the access log shows for a request that never parsed
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    header_->body_limit(boost::none);  // each route's limit is applied once the route is known
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *header_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

// Maps header read results: 431 for an oversize header, a TLS close for end of stream or idle
// timeout, 400 for any other HTTP parse error (all share bad_method's category), and an abrupt
// close for transport errors.
void HttpSession::OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(http::status::request_header_fields_too_large, "request header too large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout) return Close();
    if (ec.category() == beast::error_code(http::error::bad_method).category()) return Refuse(http::status::bad_request, "malformed request");
    if (ec) return beast::get_lowest_layer(stream_).close();

    started_ = std::chrono::steady_clock::now();
    const auto& message = header_->get();
    keepAlive_ = message.keep_alive();
    version_ = message.version();
    request_ = Request{};
    request_.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const auto question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    // For example, target /files/a?x=1&y=2 gives path /files/a and query x=1&y=2; a target with no
    // '?' leaves query empty.
    if (question != std::string_view::npos) request_.query = std::string(target.substr(question + 1));
    for (const auto& field : message) request_.headers.emplace_back(field.name_string(), field.value());
    // The peer address is looked up only while remote_ is empty, and lookup errors are ignored.
    if (remote_.empty()) {
        beast::error_code ignored;
        remote_ = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored).address().to_string(ignored);
    }
    request_.remote = remote_;

    decision_ = server_.router().Decide(request_);
    // A multipart route streams its body. An early reply such as a redirect or refusal instead
    // reads any body whole, up to 4 MiB, before answering.
    if (!decision_.reply && decision_.route->multipart) return ReadForm();

    if (header_->is_done()) {  // no body follows the header
        parser_.emplace(std::move(*header_));
        return Dispatch();
    }
    const auto declared = header_->content_length();
    // A declared length over the limit is refused before any body is read. Chunked bodies are
    // caught by body_limit while reading.
    if (declared && *declared > kBodyLimit) return Refuse(http::status::payload_too_large, "request body too large");
    parser_.emplace(std::move(*header_));
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void HttpSession::OnBody(beast::error_code ec) {
    // Bodies over 4 MiB get a 413, and the connection closes after the reply.
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large, "request body too large");
    if (ec) return beast::get_lowest_layer(stream_).close();
    request_.body = std::move(parser_->get().body());
    Dispatch();
}

void HttpSession::ReadForm() {
    // A missing or non-form Content-Type does not fail the request: the handler runs with
    // formError set.
    const auto boundary = MultipartBoundary(request_.Header("Content-Type").value_or(""));
    if (!boundary) return FormUnreadable("request Content-Type isn't multipart/form-data");
    // The reader holds at most 32 MiB of the form in memory and spills the rest below the system
    // temporary directory.
    form_.emplace(*boundary, std::filesystem::temp_directory_path());
    formParser_.emplace(std::move(*header_));
    formParser_->body_limit(kFormLimit);
    // buffer_body reads into chunk_ directly; Beast advances data and lowers size as it fills.
    formParser_->get().body().data = chunk_.data();
    formParser_->get().body().size = chunk_.size();
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read_some(stream_, buffer_, *formParser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnFormChunk(ec); });
}

void HttpSession::OnFormChunk(beast::error_code ec) {
    // need_buffer only means chunk_ is full, which the code below handles by passing the bytes on
    // and resetting the buffer.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large, "request body too large");
    if (ec) return beast::get_lowest_layer(stream_).close();
    // Bytes received are capacity minus what is left, e.g. 65536 - 64336 = 1200.
    const std::size_t filled = chunk_.size() - formParser_->get().body().size;
    if (auto fed = form_->Feed(std::string_view(chunk_.data(), filled)); !fed) return FormUnreadable(fed.error());
    if (!formParser_->is_done()) {
        formParser_->get().body().data = chunk_.data();
        formParser_->get().body().size = chunk_.size();
        beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
        return http::async_read_some(stream_, buffer_, *formParser_,
                                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnFormChunk(ec); });
    }
    // After the last chunk, Finish fails if the closing boundary never came. The reader is
    // released either way.
    auto form = form_->Finish();
    form_.reset();
    if (!form) return FormUnreadable(form.error());
    request_.form = std::move(*form);
    Dispatch();
}

// The handler decides what to answer (it may have refused the request for
// another reason first); what is left of the body is never read.
void HttpSession::FormUnreadable(std::string why) {
    // Closing after the reply is needed because the rest of the body stays unread on the
    // connection.
    form_.reset();
    keepAlive_ = false;
    request_.formError = std::move(why);
    Dispatch();
}

void HttpSession::Dispatch() {
    // An early reply from Decide wins over any route.
    if (decision_.reply) return Respond(std::move(*decision_.reply));
    const Route& route = *decision_.route;
    // Non-blocking routes run directly on the connection's I/O thread.
    if (!route.blocking) return Respond(Router::Run(route, request_));
    // The route reference stays valid because the router's table is filled only in the Server
    // constructor. While the worker runs, no other operation on this session is pending, so only
    // one thread touches request_.
    asio::post(server_.workers(), [self = shared_from_this(), &route] {
        Reply reply = Router::Run(route, self->request_);
        self->request_.form = MultipartForm();  // temporary files go as soon as the handler is done
        // The reply goes back to the stream's executor, so Respond and the write run on the
        // connection's own I/O thread.
        asio::post(self->stream_.get_executor(), [self, reply = std::move(reply)]() mutable {
            self->Respond(std::move(reply));
        });
    });
}

// Picks how the reply is sent. An upgrade hands the stream to the WebSocket code, a file slice
// streams from disk, and everything else sends reply.body as a string.
void HttpSession::Respond(Reply reply) {
    if (reply.upgrade) {
        AccessLog(101, std::chrono::steady_clock::now() - started_, request_);
        // Clears the HTTP deadline before the stream and parsed request move to the WebSocket
        // code. The session starts no further operation and is released after this call.
        beast::get_lowest_layer(stream_).expires_never();
        wsocket::AcceptClient(std::move(stream_), parser_->release());
        return;
    }
    if (reply.file) {
        FileSliceBody::value_type body;
        beast::error_code ec;
        body.file.open(reply.file->path.c_str(), beast::file_mode::scan, ec);
        if (!ec) {
            body.offset = reply.file->offset;
            body.length = reply.file->length;
            auto response = std::make_shared<http::response<FileSliceBody>>(
                std::piecewise_construct, std::make_tuple(std::move(body)),
                std::make_tuple(static_cast<http::status>(reply.status), version_));
            return Send(std::move(response), std::move(reply));
        }
        // A file that cannot be opened turns into a plain 404 with CORS headers, whatever status
        // the handler chose.
        reply = Reply{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found"};
        AddCorsHeaders(reply);
    }
    auto response = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version_);
    response->body() = std::move(reply.body);
    Send(std::move(response), std::move(reply));
}

template <class Response>
void HttpSession::Send(std::shared_ptr<Response> response, Reply reply) {
    // Logged when the write starts, so the time covers routing, body reading and the handler but
    // not sending.
    AccessLog(reply.status, std::chrono::steady_clock::now() - started_, request_);
    for (auto& [name, value] : reply.headers) response->set(name, value);
    // The connection stays open only if the client asked for it and nothing set keepAlive_ to
    // false.
    response->keep_alive(keepAlive_);
    if (reply.status != 204 && reply.status != 304) response->prepare_payload();  // these carry no length
    beast::get_lowest_layer(stream_).expires_after(kIoTimeout);
    // The lambda holds the response, which must outlive the asynchronous write. On success the
    // connection either closes with a TLS shutdown or reads its next request.
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
        if (ec) return beast::get_lowest_layer(self->stream_).close();
        if (!response->keep_alive()) return self->Close();
        self->Read();
    });
}

void HttpSession::Refuse(http::status status, std::string body) {
    // Every refusal closes the connection, since the body may be left unread.
    keepAlive_ = false;
    Reply reply{static_cast<int>(status), {{"Content-Type", "text/plain"}}, std::move(body)};
    AddCorsHeaders(reply);
    // When the header never parsed, started_ still holds an earlier request's time, so it is reset
    // and the logged duration starts now.
    if (request_.method == "-") started_ = std::chrono::steady_clock::now();
    Respond(std::move(reply));
}

}  // namespace

// Non-blocking, so it answers on the I/O thread. Its path is under /api/, so the token check
// applies. The reply is built once and copied for each request.
Route VersionRoute(std::string version) {
    return {"GET", "/api/server/version",
            [reply = PlainObject(200, {{"data", version}, {"msg", ""}, {"status", 0}})](Request&) { return reply; },
            false};
}

// Starts the server on a detached thread and returns at once. If the listener cannot be set up,
// Run returns and the thread ends, destroying the server.
void Initialize(const Config& config, std::vector<Route> routes) {
    // The server thread lives for the life of the process once it listens.
    std::thread([config, routes = std::move(routes)]() mutable {
        Server server(config, std::move(routes));
        server.Run();
    }).detach();
}

}  // namespace kor::websrv
