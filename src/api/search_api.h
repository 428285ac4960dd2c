#pragma once
// Search over the timeline (GET /api/search).
#include "api/router.h"

namespace tarnwicket::api {
void register_search_routes(Router& r);
}
