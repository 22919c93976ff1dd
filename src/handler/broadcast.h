// The console's routes for broadcast tasks: list, create, edit, delete,
// start, pause, stop and the play setting.
#pragma once

#include "websrv/router.h"

#include <vector>

namespace kor::handler {

std::vector<websrv::Route> BroadcastRoutes();

}  // namespace kor::handler
