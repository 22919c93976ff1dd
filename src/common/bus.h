// The process-wide queues through which the services hand work to each other,
// the device-queue message and its numbers, and the server identifier.
#pragma once

#include "common/bounded_queue.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <any>
#include <map>
#include <memory>
#include <string>

namespace kor::bus {

inline constexpr const char* KOR_SERVER_ID = "Korvane_Server_Dev";

enum MsgNumber : int {
    MSG_DEVICE_ON_LINE = 0x100001,
    MSG_DEVICE_OFF_LINE = 0x100002,
    MSG_DEVICE_STATE = 0x100003,
    MSG_DEVICE_BROADCAST = 0x200001,
    MSG_GET_DEVICE_STATE = 0x200002,
    MSG_DEVICE_CONTROL = 0x200003,
    MSG_3RD_PART_OFFLINE = 0x200004,
    MSG_SCENARIO_SWITCH = 0x200005,
    MSG_DEVICE_ICCARD = 0x200006,
};

using ReplyQueue = BoundedQueue<std::any>;

// An element of the device queue. Resp is set only by a sender that wants an
// answer: a hand-off queue on which the handler sends exactly one value.
struct Message {
    int MsgID = 0;
    std::any Arg;
    std::shared_ptr<ReplyQueue> Resp;
};

// An element of the WebSocket queue, pushed to every console client as
// {"type": ..., "payload": ...}.
struct SocketMsgT {
    std::string Type;
    boost::json::value Payload;
};

using ConfigEntry = std::map<std::string, std::string>;  // "type", "id", "name"
using BroadcastEvent = boost::json::object;

inline constexpr std::size_t kConfigChanLen = 2000;
inline constexpr std::size_t kBroadcastChanLen = 256;
inline constexpr std::size_t kDeviceChanLen = 256;
inline constexpr std::size_t wsMcLen = 256;
inline constexpr std::size_t kSentryClockChanLen = 120;

using DeviceQueue = BoundedQueue<Message>;

// New devices and renamed devices for the area-tree workers; posters wait for room.
BoundedQueue<ConfigEntry>& ConfigChan();
// Events for the broadcast service; posters wait for room.
BoundedQueue<BroadcastEvent>& BroadcastChan();
// Messages for the console clients; see PostSocketMsg.
BoundedQueue<SocketMsgT>& WsMessageChan();
// Timetable keys from the timetable clock to its worker.
BoundedQueue<std::string>& SentryClockChan();

// The device service publishes its queue once its device table is loaded.
void SetDevMsgRever(std::shared_ptr<DeviceQueue> queue);
std::shared_ptr<DeviceQueue> DeviceChan();

// Sends the message on the device queue, waiting while it is full; drops it
// while the queue does not exist yet. Returns whether it was sent.
bool PostDeviceMessage(Message message);

// Posts a request and waits for its one reply. A request that was dropped
// because the device queue does not exist yet is answered with nothing (an
// empty std::any), which callers read as an empty list.
std::any RequestDevice(int msgId, std::any arg);

// Offers the message to the WebSocket queue without ever waiting; a full
// queue drops it. Returns whether it was queued.
bool PostSocketMsg(SocketMsgT message);

// Broadcast events from the device service. The device service drains the
// device queue, onto which the broadcast service posts while it may itself be
// waiting; so the device service must never wait on the broadcast queue.
// These events go through an unbounded relay, in order, onto BroadcastChan.
void PostBroadcastEventFromDevice(BroadcastEvent event);

}  // namespace kor::bus
