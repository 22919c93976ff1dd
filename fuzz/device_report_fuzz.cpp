// libFuzzer target for the decoder of device state reports, the one parser
// that reads what any device on the campus network may publish. Whatever the
// bytes, decoding must end with a record or an error; a decoded record must
// survive being written and read again unchanged.
#include "devices/device.h"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto report = kor::model::FromJsonText<kor::devices::DeviceT>(text);
    if (!report) return 0;
    const std::string written = boost::json::serialize(kor::model::ToJson(*report));
    auto again = kor::model::FromJsonText<kor::devices::DeviceT>(written);
    if (!again) std::abort();  // what we write, we must read
    if (boost::json::serialize(kor::model::ToJson(*again)) != written) std::abort();
    return 0;
}
