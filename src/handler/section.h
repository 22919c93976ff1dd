// The console's routes for the area tree.
#pragma once

#include "websrv/router.h"

#include <vector>

namespace kor::handler {

std::vector<websrv::Route> SectionRoutes();

}  // namespace kor::handler
