// The daemon's settings: five configurable values with their defaults, and
// the optional settings of a deployment, all read from one JSON file.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <string>

namespace kor::main {

inline constexpr const char* kDefaultConfigFile = "/etc/zureraridu.conf";
inline constexpr const char* Version = "1.1.1\n";

struct Settings {
    std::int64_t ListenPort = 443;
    std::string MqServer = "localhost";
    std::int64_t MqPort = 1883;
    std::string Db = "localhost";
    std::int64_t DbPort = 27017;

    std::string DbEngine = "mongodb";
    std::string DbFile = "/var/lib/korserver/korsrv.db";
    std::string MediaDir = "/home/korserver/media/";
    std::string TlsCert = "/opt/zureraridu/server.crt";
    std::string TlsKey = "/opt/zureraridu/server.key";
    std::string ApiToken;
    std::string AdminPassword;
    std::string JwtFallbackKey;
};

// Reads the configuration file and overwrites each setting whose value there
// is non-zero or non-empty. A file that cannot be read or decoded (one value
// of the wrong type is enough) changes nothing; the error is logged and returned.
Status parseParm(const std::string& file, Settings& settings);

}  // namespace kor::main
