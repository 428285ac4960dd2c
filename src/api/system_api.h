#pragma once
// The keep-awake card and the start-at-login switch: status, switching on and off, the stored
// keep-awake preference and the operating system's own evidence.
#include "api/router.h"

namespace tarnwicket::api {

void register_system_routes(Router& r);

}  // namespace tarnwicket::api
