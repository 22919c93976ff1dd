/*
 * Pushes bus messages to connected WebSocket clients. A connection handed to AcceptClient becomes
 * a shared Client that finishes the handshake, joins the global client set and then loops reading.
 * The detached thread started by InitWebsocket pops each message from bus::WsMessageChan,
 * serialises it once and gives that same frame to every client in the set. Each client posts
 * frames onto its own stream's executor, so outbox_ and closing_ are touched only from handlers
 * there, and it writes one frame at a time. Drop takes a client out of the set and closes its
 * socket, and the client's pending handlers then finish.
 */
#include "websrv/wsocket/wsocket.h"

#include "common/bus.h"
#include "common/log.h"
#include "model/codec.h"
#include "websrv/token/token.h"
#include "websrv/wsocket/accept.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/serialize.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace kor::websrv::wsocket {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

// The only field read from a client's text frame.
struct ClientMessage {
    std::string token;
};

constexpr auto FieldsOf(const ClientMessage*) { return std::make_tuple(model::F(&ClientMessage::token, "token", nullptr)); }

class Client;

// The connected clients; held only for the table operations themselves.
struct ClientSet {
    std::mutex lock;
    // The set's shared_ptrs keep each registered client alive between its asynchronous operations;
    // once dropped, a client lives on only through handlers that still capture it.
    std::set<std::shared_ptr<Client>> mSocket;
};

ClientSet& sckList() {
    static auto* set = new ClientSet;  // process lifetime: client sessions may outlive static destruction
    return *set;
}

class Client : public std::enable_shared_from_this<Client> {
public:
    explicit Client(beast::ssl_stream<beast::tcp_stream>&& stream) : ws_(std::move(stream)) {}

    void Accept(http::request<http::string_body> request) {
        // No compression, no sub-protocol, every origin; pings keep half-open
        // connections from staying registered for ever.
        websocket::stream_base::timeout timeouts{std::chrono::seconds(30), std::chrono::seconds(120), true};
        // Allows 30 s for the handshake and 120 s of idle time before the stream times out.
        ws_.set_option(timeouts);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            {
                std::lock_guard lock(sckList().lock);
                // A client enters the set only after a successful handshake, so broadcasts never
                // reach a stream that is still negotiating.
                sckList().mSocket.insert(self);
            }
            self->Read();
        });
    }

    // Queues the frame on this client's own backlog; never waits.
    void Send(std::shared_ptr<const std::string> frame) {
        boost::asio::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            if (self->closing_) return;
            // With kClientBacklog at 4096, the 4097th unsent frame drops the client instead of
            // being queued.
            if (self->outbox_.size() >= kClientBacklog) {
                log::Plain("write message to client failed:  client too slow, disconnected");
                self->Drop();
                return;
            }
            self->outbox_.push_back(std::move(frame));
            // A size of 1 means no write is in flight, so one is started here; otherwise the
            // running write chain reaches this frame.
            if (self->outbox_.size() == 1) self->Write();
        });
    }

private:
    void Read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            log::Named("wsocket")->debug("read message: {}", ec ? ec.message() : "<nil>");
            if (ec) return self->Drop();
            const std::string text = beast::buffers_to_string(self->buffer_.data());
            // The buffer is emptied so the next read does not append to this message.
            self->buffer_.consume(self->buffer_.size());
            auto message = model::FromJsonText<ClientMessage>(text);
            if (!message) log::Named("wsocket")->error("Parser token {}", message.error());
            // The token is checked, but its outcome changes nothing.
            (void)token::ParseToken(message ? message->token : std::string());
            // Reading goes on whatever the frame contained; only a read error ends the loop.
            self->Read();
        });
    }

    void Write() {
        ws_.text(true);
        // The frame stays at the front of outbox_ until this write completes, so the bytes being
        // written remain alive.
        ws_.async_write(boost::asio::buffer(*outbox_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (self->closing_) return;  // dropped meanwhile; the backlog dies with the client
                            if (ec) {
                                log::Plain("write message to client failed:  {}", ec.message());
                                return self->Drop();
                            }
                            self->outbox_.pop_front();
                            if (!self->outbox_.empty()) self->Write();
                        });
    }

    // Leaves the set and closes; runs on the client's strand.
    void Drop() {
        {
            std::lock_guard lock(sckList().lock);
            // Erasing comes before the closing_ check, so every call leaves the client out of the
            // set, and a repeated call does nothing more.
            sckList().mSocket.erase(shared_from_this());
        }
        if (closing_) return;
        // Closing the TCP layer makes pending reads and writes finish with errors; their handlers
        // then see closing_ or the error and stop.
        closing_ = true;
        // The backlog stays: a write in progress still reads its front frame until it is cancelled.
        beast::get_lowest_layer(ws_).close();
    }

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> outbox_;
    bool closing_ = false;
};

void SendMsgToClients() {
    for (;;) {
        bus::SocketMsgT message = bus::WsMessageChan().pop();
        // Serialised once as an object with type and payload, and shared read-only by every
        // client.
        auto frame = std::make_shared<const std::string>(
            boost::json::serialize(boost::json::object{{"type", message.Type}, {"payload", std::move(message.Payload)}}));
        std::vector<std::shared_ptr<Client>> snapshot;
        {
            std::lock_guard lock(sckList().lock);
            // Copying the set and sending outside the lock keeps Send, and slow clients, from
            // holding the set lock.
            snapshot.assign(sckList().mSocket.begin(), sckList().mSocket.end());
        }
        for (const auto& client : snapshot) client->Send(frame);
    }
}

}  // namespace

void AcceptClient(beast::ssl_stream<beast::tcp_stream>&& stream, http::request<http::string_body>&& request) {
    std::make_shared<Client>(std::move(stream))->Accept(std::move(request));
}

Route SocketRoute(std::string apiToken) {
    return {"GET", "/socket",
            [apiToken = std::move(apiToken)](Request& request) {
                // A request without a token parameter is compared as an empty string.
                if (!ConstantTimeEquals(request.Query("token").value_or(""), apiToken)) return AuthenticationFailed();
                Reply upgrade;
                // An upgrade reply leads the server to hand the connection to AcceptClient.
                upgrade.upgrade = true;
                return upgrade;
            },
            false};
}

// The broadcaster runs for the rest of the process; each call starts another thread popping the
// same queue.
void InitWebsocket() { std::thread(SendMsgToClients).detach(); }

}  // namespace kor::websrv::wsocket
