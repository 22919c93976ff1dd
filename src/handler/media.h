// The console's routes for the media library.
#pragma once

#include "websrv/router.h"

#include <vector>

namespace kor::handler {

std::vector<websrv::Route> MediaRoutes();

}  // namespace kor::handler
