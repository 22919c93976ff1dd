// The HTTPS server: one TLS listener on all interfaces, HTTP/1.1 with
// keep-alive, the route table, and WebSocket upgrades on "/socket".
#pragma once

#include "websrv/router.h"

#include <string>
#include <vector>

namespace kor::websrv {

struct Config {
    int port = 443;
    std::string version;
    std::string tlsCert;
    std::string tlsKey;
    std::string apiToken;
    std::string address = "0.0.0.0";
};

// The reply of GET /api/server/version.
Route VersionRoute(std::string version);

// Starts the server on a thread of its own and returns at once. A listener
// that cannot start logs one "TlsHandler" line and ends; nothing else stops.
void Initialize(const Config& config, std::vector<Route> routes);

}  // namespace kor::websrv
