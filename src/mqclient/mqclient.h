// The server's one MQTT connection: connecting and reconnecting, the three
// subscriptions, dispatch of device messages to the device queue, publishing,
// and request/reply over MQTT with a 5-second time-out.
#pragma once

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kor::mqclient {

inline constexpr const char* kTopicDeviceState = "korvane/device/state";
inline constexpr const char* kTopicDeviceOffline = "korvane/device/offline";
inline constexpr const char* kTopicDeviceOnline = "korvane/device/online";
inline constexpr const char* kTopicDeviceIcCard = "korvane/device/iccard";
inline constexpr const char* kTopic3rdPartOffline = "korvane/3rdaprt/offline";
inline constexpr const char* kTopicRpcResponse = "korvane/device/rpc/response";
inline constexpr const char* kTopicDeviceControl = "korvane/device/control/";  // + device id
inline constexpr const char* kTopicRpcRequest = "korvane/srv/rpc/request/";    // + device id
inline constexpr const char* kTopicTaskInfo = "korvane/srv/taskinfo";

inline constexpr const char* kErrRpcEmpty = "rpc request empty";
inline constexpr const char* kErrDisconnected = "消息队列连接已断开";
inline constexpr const char* kErrRpcTimeout = "RPC请求超时";

struct RpcRequest {
    std::string Action;
    std::string Uuid;
    std::string Class;                       // omitted when empty
    std::optional<std::int64_t> Index;       // omitted when absent
    std::optional<boost::json::value> Param;  // omitted when absent
};

std::string ToJsonText(const RpcRequest& request);

class MqClient {
public:
    MqClient();
    ~MqClient();

    // Stores the server identifier; the connection presents it with a
    // random suffix, so that two servers on one broker do not push each other off.
    void Initialize();
    // Replaces the client when the host differs from the current one and
    // starts connecting without waiting.
    void SetBroker(const std::string& host, int port);
    // QoS 0, not retained; waits at most 5 s; dropped while there is no client.
    void Publish(const std::string& topic, std::string_view content);
    // Sends the request to "korvane/srv/rpc/request/<deviceId>" and returns
    // the raw reply, or one of the three errors above.
    Result<std::string> RpcRequest(const std::string& deviceId, const mqclient::RpcRequest* request);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The process-wide client.
MqClient& MClient();

}  // namespace kor::mqclient
