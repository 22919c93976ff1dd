// A device as it reports itself over MQTT, and the requests other services
// send to the device service. These records travel as JSON only; devices are
// stored as nodes of the area tree.
#pragma once

#include "model/codec.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kor::devices {

using model::F;
using model::kJsonOmitEmpty;

// A device's address: written as text, "" when there is none. Reading any
// other text that is not an IPv4 or IPv6 address fails the whole record.
class IpAddress {
public:
    IpAddress() = default;
    // The address in its canonical text form, or nothing for "" and non-addresses.
    static std::optional<IpAddress> Parse(std::string_view text);

    bool empty() const { return text_.empty(); }
    const std::string& Text() const { return text_; }
    bool operator==(const IpAddress&) const = default;

private:
    std::string text_;
};

bool IsEmpty(const IpAddress& v);
boost::json::value Encode(const IpAddress& v, model::codec::Context& ctx, const model::codec::Path&);
bool Decode(const boost::json::value& in, IpAddress& out, model::codec::Context& ctx, const model::codec::Path& path);

struct VersionT {
    std::string Hardware;
    std::string Software;
};
constexpr auto FieldsOf(const VersionT*) {
    return std::make_tuple(F(&VersionT::Hardware, "hardware", nullptr), F(&VersionT::Software, "software", nullptr));
}

struct baseInfoT {
    std::string DevId;
    std::string Name;
    std::string Location;
    IpAddress IPaddr;
    std::string Server;
    VersionT Version;
};
constexpr auto FieldsOf(const baseInfoT*) {
    return std::make_tuple(F(&baseInfoT::DevId, "devid", nullptr), F(&baseInfoT::Name, "name", nullptr, kJsonOmitEmpty),
                           F(&baseInfoT::Location, "location", nullptr, kJsonOmitEmpty),
                           F(&baseInfoT::IPaddr, "ipaddr", nullptr), F(&baseInfoT::Server, "server", nullptr),
                           F(&baseInfoT::Version, "version", nullptr));
}

// A platform feature or an attached IoT point; its states belong to the device.
struct PlatformT {
    std::int64_t Index = 0;
    std::string Class;
    bool Enable = false;
    std::string Name;
    boost::json::value States;
};
using IotT = PlatformT;
constexpr auto FieldsOf(const PlatformT*) {
    return std::make_tuple(F(&PlatformT::Index, "index", nullptr), F(&PlatformT::Class, "class", nullptr),
                           F(&PlatformT::Enable, "enable", nullptr), F(&PlatformT::Name, "name", nullptr),
                           F(&PlatformT::States, "states", nullptr));
}

struct ScenarioV {
    std::string Id;
    std::string Name;
};
constexpr auto FieldsOf(const ScenarioV*) {
    return std::make_tuple(F(&ScenarioV::Id, "id", nullptr), F(&ScenarioV::Name, "name", nullptr));
}

struct ScenarioState {
    std::string User;
    ScenarioV Scenario;
    model::List<ScenarioV> List;
    bool Exit = false;
    bool Enter = false;
    bool Standby = false;
    bool Consistent = false;
};
constexpr auto FieldsOf(const ScenarioState*) {
    return std::make_tuple(F(&ScenarioState::User, "user", nullptr), F(&ScenarioState::Scenario, "scenario", nullptr),
                           F(&ScenarioState::List, "list", nullptr), F(&ScenarioState::Exit, "exit", nullptr),
                           F(&ScenarioState::Enter, "enter", nullptr), F(&ScenarioState::Standby, "standby", nullptr),
                           F(&ScenarioState::Consistent, "consistent", nullptr));
}

struct ScenarioFlag {
    std::string Id;
    bool Force = false;
};

struct IpcallStateT {
    std::string State;  // "offhook", "talking" and "idle" drive the call slot
    std::string CallID;
};
constexpr auto FieldsOf(const IpcallStateT*) {
    return std::make_tuple(F(&IpcallStateT::State, "state", nullptr),
                           F(&IpcallStateT::CallID, "callid", nullptr, kJsonOmitEmpty));
}

struct BroadcastState {
    std::string TaskId;
    std::string State;  // "start" or "stop" ("" counts as stop)
    std::string TaskName;
    std::string Addr;
};
constexpr auto FieldsOf(const BroadcastState*) {
    return std::make_tuple(F(&BroadcastState::TaskId, "taskid", nullptr), F(&BroadcastState::State, "state", nullptr),
                           F(&BroadcastState::TaskName, "taskname", nullptr),
                           F(&BroadcastState::Addr, "addr", nullptr, kJsonOmitEmpty));
}

struct DeviceT {
    std::string DeviceID;
    std::optional<baseInfoT> Base;
    model::List<PlatformT> Platform;
    std::optional<ScenarioState> Scenario;
    ScenarioFlag ScenarioF;  // the server does not use it
    std::optional<IpcallStateT> Ipcall;
    model::List<IotT> Iot;
    std::optional<BroadcastState> Broadcast;
    bool UpdateAll = false;
    std::optional<bool> Trdpart;

    // Online: the device has reported an address that no offline notice has cleared since.
    bool Online() const { return Base && !Base->IPaddr.empty(); }
};
constexpr auto FieldsOf(const DeviceT*) {
    return std::make_tuple(
        F(&DeviceT::DeviceID, "DeviceID", nullptr), F(&DeviceT::Base, "base", nullptr, kJsonOmitEmpty),
        F(&DeviceT::Platform, "platform", nullptr, kJsonOmitEmpty),
        F(&DeviceT::Scenario, "scenario", nullptr, kJsonOmitEmpty),
        F(&DeviceT::Ipcall, "ipcall", nullptr, kJsonOmitEmpty), F(&DeviceT::Iot, "iot", nullptr, kJsonOmitEmpty),
        F(&DeviceT::Broadcast, "broadcast", nullptr, kJsonOmitEmpty), F(&DeviceT::UpdateAll, "updateAll", nullptr),
        F(&DeviceT::Trdpart, "trdpart", nullptr, kJsonOmitEmpty));
}

// The argument of MSG_DEVICE_CONTROL and MSG_DEVICE_BROADCAST. The command
// values belong to the devices and pass through unchanged.
struct DeviceCtrlReq {
    model::List<std::string> Devices;
    std::optional<boost::json::value> System;
    std::optional<boost::json::value> Platform;
    std::optional<boost::json::value> Iot;
    std::optional<boost::json::value> IpCall;
    std::optional<boost::json::value> Broadcast;
};
constexpr auto FieldsOf(const DeviceCtrlReq*) {
    return std::make_tuple(F(&DeviceCtrlReq::Devices, "devices", nullptr),
                           F(&DeviceCtrlReq::System, "system", nullptr, kJsonOmitEmpty),
                           F(&DeviceCtrlReq::Platform, "platform", nullptr, kJsonOmitEmpty),
                           F(&DeviceCtrlReq::Iot, "iot", nullptr, kJsonOmitEmpty),
                           F(&DeviceCtrlReq::IpCall, "ipcall", nullptr, kJsonOmitEmpty),
                           F(&DeviceCtrlReq::Broadcast, "broadcast", nullptr, kJsonOmitEmpty));
}

// The argument of MSG_GET_DEVICE_STATE, answered with a std::vector<DeviceT>.
struct DeviceStateReq {
    model::List<std::string> Devices;
};
constexpr auto FieldsOf(const DeviceStateReq*) { return std::make_tuple(F(&DeviceStateReq::Devices, "devices", nullptr)); }

}  // namespace kor::devices
