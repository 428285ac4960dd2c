/*
 * Declares the function that adds the health route to a router.
 */
#pragma once
#include "api/router.h"

namespace tarnwicket::api {
void register_health_routes(Router& r);
}
