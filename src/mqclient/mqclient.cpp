/*
 * Keeps one MQTT client for the current broker, with a detached supervisor thread that connects
 * it, reconnects it after a loss and subscribes it to three topics. SetBroker swaps in a new
 * client under mqttLock and queues a Connect event, and the connection-lost handler queues a Lost
 * event. Supervise handles these one at a time. Incoming messages either go to the device bus by
 * topic or, for RPC replies, into the one-slot queue that RpcRequest registered under the reply's
 * uuid. mqttLock guards CMqtt, broker and CallbackMap.
 */
#include "mqclient/mqclient.h"

#include "common/bounded_queue.h"
#include "common/bus.h"
#include "common/log.h"
#include "model/codec.h"

#include <mqtt/async_client.h>
#include <openssl/rand.h>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kor::mqclient {
namespace {

using namespace std::chrono_literals;

// Subscribed at QoS 0 after every successful connect. The connection uses a clean session, so the
// broker keeps no subscriptions from one connection to the next.
const char* const subscrbeMsgTopic[] = {kTopicDeviceOffline, kTopicDeviceState, kTopicRpcResponse};

constexpr auto kRetryInterval = 5s;
constexpr auto kPublishWait = 5s;
constexpr auto kRpcWait = 5s;
constexpr auto kSubscribeWait = 10s;

// Two lower-case digits per byte: {0x0a, 0xff} gives "0aff".
std::string Hex(const unsigned char* bytes, std::size_t size) {
    std::string hex;
    for (std::size_t i = 0; i < size; ++i) hex += fmt::format("{:02x}", bytes[i]);
    return hex;
}

// Returns twice as many digits as bytes; RandomHex(4) yields 8 digits.
std::string RandomHex(std::size_t size) {
    std::vector<unsigned char> bytes(size);
    RAND_bytes(bytes.data(), static_cast<int>(size));
    return Hex(bytes.data(), size);
}

// A version 4 UUID as 32 lower-case hexadecimal digits.
std::string NewUuid() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    // Sets the version nibble to 4 and the top two bits of byte 8 to the binary variant 10, as RFC
    // 4122 lays out for random UUIDs.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return Hex(b, sizeof b);
}

// Only Uuid is used, to route a reply to its waiting caller; the caller receives the whole payload
// unparsed.
struct RpcResponse {
    std::int64_t Status = 0;
    std::string Msg;
    std::string Uuid;
};

constexpr auto FieldsOf(const RpcResponse*) {
    using model::F;
    return std::make_tuple(F(&RpcResponse::Status, "status", nullptr), F(&RpcResponse::Msg, "msg", nullptr),
                           F(&RpcResponse::Uuid, "uuid", nullptr));
}

// What the connection supervisor is asked to do.
enum class Event { Connect, Lost };

}  // namespace

// A request with only an action gives {"action":...,"uuid":...}; class, index and param are added
// only when set.
std::string ToJsonText(const RpcRequest& request) {
    boost::json::object o;
    o["action"] = request.Action;
    o["uuid"] = request.Uuid;
    if (!request.Class.empty()) o["class"] = request.Class;
    if (request.Index) o["index"] = *request.Index;
    if (request.Param) o["param"] = *request.Param;
    return boost::json::serialize(o);
}

// SetBroker's callbacks capture a raw State pointer, so State must outlive every client it
// creates; MClient never destroys its instance.
struct MqClient::State {
    std::string clientID;
    std::string broker;
    std::shared_ptr<mqtt::async_client> CMqtt;
    // Maps a request uuid to the one-slot queue on which RpcRequest is waiting; an entry exists
    // only while that call waits.
    std::map<std::string, std::shared_ptr<BoundedQueue<std::string>>> CallbackMap;
    std::mutex mqttLock;

    // Connecting happens on this thread: the client library's own threads
    // may not wait for its tokens.
    BoundedQueue<std::pair<Event, std::shared_ptr<mqtt::async_client>>> events{64};
    // The supervisor thread is started by the first SetBroker and never by a later one.
    std::once_flag supervisorStarted;

    // Handles events strictly in order. An event for a replaced client still reaches
    // ConnectUntilDone, whose IsCurrent check then returns at once.
    void Supervise() {
        for (;;) {
            auto [event, client] = events.pop();
            if (event == Event::Lost) {
                try {
                    // Waits at most 1 s and ignores errors, because a reconnect follows in either
                    // case.
                    client->disconnect(0)->wait_for(1s);
                } catch (const mqtt::exception&) {
                }
            }
            ConnectUntilDone(client);
        }
    }

    bool IsCurrent(const std::shared_ptr<mqtt::async_client>& client) {
        std::lock_guard lock(mqttLock);
        return client == CMqtt;
    }

    // Retries every 5 seconds until connected or the client was replaced.
    void ConnectUntilDone(const std::shared_ptr<mqtt::async_client>& client) {
        // With a clean session, onConnect must subscribe again on each connect.
        const auto options = mqtt::connect_options_builder()
                                 .clean_session(true)
                                 .keep_alive_interval(30s)
                                 .connect_timeout(30s)
                                 .mqtt_version(MQTTVERSION_DEFAULT)  // 3.1.1, else 3.1
                                 .finalize();
        while (IsCurrent(client)) {
            bool connected = false;
            try {
                // Waits 35 s, 5 s longer than the library's own connect time-out, and counts as
                // success only if the token finished in time and the client reports itself
                // connected.
                connected = client->connect(options)->wait_for(35s) && client->is_connected();
            } catch (const mqtt::exception&) {
            }
            if (connected) return onConnect(client);
            // Wait out the retry interval unless something newer arrives.
            if (auto next = events.pop_for(kRetryInterval)) {
                events.push(std::move(*next));
                return;
            }
        }
    }

    // Holds mqttLock through all three subscriptions, at most 10 s each, so the client cannot be
    // swapped while it is being subscribed.
    void onConnect(const std::shared_ptr<mqtt::async_client>& client) {
        std::lock_guard lock(mqttLock);
        if (client != CMqtt) return;
        log::Plain("Mqtt Connectted");
        for (const char* topic : subscrbeMsgTopic) {
            // Bounded: a connection that drops meanwhile must not hold the lock for ever.
            try {
                if (!client->subscribe(topic, 0)->wait_for(kSubscribeWait))
                    log::Named("mqclient")->error("subscribe {}: no answer from the broker", topic);
            } catch (const mqtt::exception& e) {
                log::Named("mqclient")->error("subscribe {}: {}", topic, e.what());
            }
        }
    }

    // Runs on the library's thread, so try_push is used: when the 64-event queue is full the loss
    // is dropped rather than blocking that thread.
    void onConnectionLost(const std::shared_ptr<mqtt::async_client>& client, const std::string& cause) {
        if (!IsCurrent(client)) return;
        log::Plain("Connect lost: {}, reconnect...", cause.empty() ? "connection lost" : cause);
        (void)events.try_push({Event::Lost, client});
    }

    // Device topics are posted with the payload text, and the third-party offline topic with an
    // empty value. A topic that is neither these nor the RPC response is ignored.
    void MessageHandler(const mqtt::const_message_ptr& message) {
        const std::string& topic = message->get_topic();
        auto post = [&](int id, std::any arg) { bus::PostDeviceMessage({id, std::move(arg), nullptr}); };
        if (topic == kTopicDeviceState) return post(bus::MSG_DEVICE_STATE, message->get_payload_str());
        if (topic == kTopicDeviceIcCard) return post(bus::MSG_DEVICE_ICCARD, message->get_payload_str());
        if (topic == kTopicDeviceOnline) return post(bus::MSG_DEVICE_ON_LINE, message->get_payload_str());
        if (topic == kTopicDeviceOffline) return post(bus::MSG_DEVICE_OFF_LINE, message->get_payload_str());
        if (topic == kTopic3rdPartOffline) return post(bus::MSG_3RD_PART_OFFLINE, std::any());
        if (topic != kTopicRpcResponse) return;
        auto response = model::FromJsonText<RpcResponse>(message->get_payload_str());
        // A reply that does not parse as an RpcResponse cannot be routed and is dropped.
        if (!response) return;
        std::lock_guard lock(mqttLock);
        auto call = CallbackMap.find(response->Uuid);
        // Never waits: a slot that is already full, or a call that is gone, drops the reply.
        if (call != CallbackMap.end()) (void)call->second->try_push(message->get_payload_str());
    }
};

MqClient::MqClient() : state_(std::make_unique<State>()) {}
MqClient::~MqClient() = default;

// Must run before SetBroker, because the client built there takes clientID as it stands at that
// moment.
void MqClient::Initialize() { state_->clientID = std::string(bus::KOR_SERVER_ID) + "-" + RandomHex(4); }

void MqClient::SetBroker(const std::string& host, int port) {
    std::shared_ptr<mqtt::async_client> client;
    {
        std::lock_guard lock(state_->mqttLock);
        // Only the host is compared, so a new port with the same host keeps the current client. An
        // empty host matches the initial empty broker and creates no client.
        if (host == state_->broker) return;
        // The old client is disconnected without waiting; events that still name it are ignored by
        // the IsCurrent checks.
        if (auto old = std::exchange(state_->CMqtt, nullptr)) {
            try {
                old->disconnect(0);
            } catch (const mqtt::exception&) {
            }
        }
        state_->broker = host;
        client = std::make_shared<mqtt::async_client>(fmt::format("tcp://{}:{}", host, port), state_->clientID, nullptr);
        // The lost handler holds only a weak pointer, so the client's own callback does not keep
        // the client alive.
        std::weak_ptr<mqtt::async_client> weak = client;
        State* state = state_.get();
        client->set_message_callback([state](mqtt::const_message_ptr message) { state->MessageHandler(message); });
        client->set_connection_lost_handler([state, weak](const std::string& cause) {
            if (auto c = weak.lock()) state->onConnectionLost(c, cause);
        });
        state_->CMqtt = client;
    }
    std::call_once(state_->supervisorStarted, [state = state_.get()] {
        std::thread([state] { state->Supervise(); }).detach();
    });
    state_->events.push({Event::Connect, client});
}

// Holds mqttLock for up to 5 s while sending, which also delays RPC registration and reply routing
// in MessageHandler.
void MqClient::Publish(const std::string& topic, std::string_view content) {
    std::lock_guard lock(state_->mqttLock);
    if (!state_->CMqtt) return;
    try {
        state_->CMqtt->publish(topic, content.data(), content.size(), 0, false)->wait_for(kPublishWait);
    } catch (const mqtt::exception&) {
        // Not connected right now: a QoS 0 message is simply not sent.
    }
}

// Registers the reply slot before publishing, waits up to 5 s for the reply, and always removes
// the slot afterwards. A failed publish is not reported here; it ends as a time-out.
Result<std::string> MqClient::RpcRequest(const std::string& deviceId, const mqclient::RpcRequest* request) {
    const std::string uuid = NewUuid();
    if (!request) return Error{kErrRpcEmpty};
    mqclient::RpcRequest sent = *request;
    sent.Uuid = uuid;
    auto slot = std::make_shared<BoundedQueue<std::string>>(1);
    {
        std::lock_guard lock(state_->mqttLock);
        if (!state_->CMqtt) return Error{kErrDisconnected};
        // Registered before Publish, so a reply that arrives at once still finds its slot.
        state_->CallbackMap[uuid] = slot;
    }
    Publish(kTopicRpcRequest + deviceId, ToJsonText(sent));
    auto reply = slot->pop_for(kRpcWait);
    {
        std::lock_guard lock(state_->mqttLock);
        // After this point, a late reply finds no entry and is dropped.
        state_->CallbackMap.erase(uuid);
    }
    if (!reply) return Error{kErrRpcTimeout};
    return std::move(*reply);
}

MqClient& MClient() {
    // Never deleted, so the detached supervisor and the callbacks that hold State stay valid until
    // the process exits.
    static auto* client = new MqClient;  // its threads run for the life of the process
    return *client;
}

}  // namespace kor::mqclient
