// The multicast transmitter of one broadcast task, and the framing of every
// datagram of the broadcast stream: 0xD5, the payload length (big-endian,
// 16 bits), the payload type, then the payload.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kor::broadcast {

inline constexpr const char* kBroadcastGroup = "231.10.5.84";

enum class PacketType : std::uint8_t { Control = 0, Media = 1 };

// One serialized datagram; fails for a payload that the 16-bit length cannot describe.
Result<std::string> SerializePacket(PacketType type, std::string_view payload);

class UdpSocket;

// Every device registered here hears the task through one socket connected
// to the group at the task's port, open while at least one device is registered.
class MCastList {
public:
    explicit MCastList(int port);  // NewMCastList
    ~MCastList();
    MCastList(const MCastList&) = delete;
    MCastList& operator=(const MCastList&) = delete;

    int Port() const { return Port_; }

    // Registers the device (or refreshes its address and time) and opens the
    // group's socket when it has none; a socket that cannot be opened is not reported.
    void AddDev(const std::string& devID, const std::string& devIP);
    void RemoveDev(const std::string& devID);
    // Sends the bytes as one datagram through every group that has a socket.
    void Transmit(std::string_view data);
    // Closes every socket; the groups stay, so a later AddDev opens a new one.
    void Close();

private:
    struct MCastDev {
        std::string Addr;
        std::int64_t UpdateTime = 0;  // Unix seconds of the last AddDev
    };
    struct MCastNet {
        std::map<std::string, MCastDev> Dev;
        std::unique_ptr<UdpSocket> UDP;
        std::string ProxyDev;
        bool ReAddProxy = false;  // nothing sets it, so a group never falls back to a unicast proxy

        std::string ChooseNewProxy(int port);
    };

    std::map<std::string, MCastNet> Net;
    const int Port_;
    std::shared_mutex RwMutex;
};

}  // namespace kor::broadcast
