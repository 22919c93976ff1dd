// The device service: the live device table fed by the devices' MQTT
// reports, the commands sent to devices, and the look-ups other services
// make from their own threads.
#pragma once

#include "common/bus.h"
#include "devices/device.h"

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kor::devices {

class DevSrvT {
public:
    // For each id that is known and online, a copy holding only its id,
    // base and broadcast state. Unknown and offline ids are left out.
    std::map<std::string, DeviceT> GetTargetBroadcastDev(const std::vector<std::string>& ids);
    // True only for a known device that reported "trdpart": true.
    bool IsTrdpartDevice(const std::string& id);

private:
    friend void Initialize();
    // Loads the table, publishes the device queue and drains it; runs for the life of the process.
    void Run();

    using HandlerFn = void (DevSrvT::*)(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>& resp);

    void onDeviceState(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&);
    void onDeviceOffline(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&);
    void OnDeviceBroadcast(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&);
    void onGetDeviceState(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>& resp);
    void onDeviceControl(const std::any& arg, const std::shared_ptr<bus::ReplyQueue>&);

    // The online device's record, or nullptr.
    DeviceT* OnlineDevice(const std::string& id);
    void TrackIpCall(DeviceT& report);

    std::mutex Locker;  // guards mDevice and IpCallDevice
    std::unordered_map<std::string, DeviceT> mDevice;
    std::string IpCallDevice;  // the one device in an IP call, "" when none
    std::unordered_map<int, HandlerFn> msgMap;
};

// The process-wide device service.
DevSrvT& DevSrv();

// Starts the device service thread and returns.
void Initialize();

// Every device node of the area tree, by id and name, all offline. Empty
// without a database or on a read error.
std::vector<DeviceT> GetDeviceList();

// Asks the device service for the device's address; none while it is
// offline or unknown, or before the service has started.
std::optional<IpAddress> GetDeviceIpaddr(const std::string& id);

// Tells the device, if online, to end the IP call; does not wait.
void DeviceIpcallOnhook(const std::string& id, const std::string& callId);

}  // namespace kor::devices
