// The caller console's routes: each user's caller task and playlists.
#pragma once

#include "websrv/router.h"

#include <vector>

namespace kor::handler {

std::vector<websrv::Route> CallerRoutes();

}  // namespace kor::handler
