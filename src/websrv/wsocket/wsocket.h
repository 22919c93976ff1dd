// The WebSocket push channel: console clients connect to "/socket" with the
// access token as a query parameter and receive every queued SocketMsgT.
#pragma once

#include "websrv/router.h"

#include <cstddef>
#include <string>

namespace kor::websrv::wsocket {

// Messages a client may have waiting; a client that falls further behind is
// disconnected so that it delays nobody else. Room for a whole campus of
// devices reporting at once (frames are shared between clients, so a slow
// client costs only its pointers and the frames nobody else still holds).
inline constexpr std::size_t kClientBacklog = 4096;

// GET "/socket": checks the "token" query parameter, then upgrades.
Route SocketRoute(std::string apiToken);

// Starts the broadcaster that drains the WebSocket queue to every client.
void InitWebsocket();

}  // namespace kor::websrv::wsocket
