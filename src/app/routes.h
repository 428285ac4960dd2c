#pragma once
#include "api/router.h"

namespace tarnwicket::app {
// Every API area's routes, in one list.
void register_api_routes(api::Router& r);
}
