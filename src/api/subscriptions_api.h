#pragma once
// Creators, accounts, add-by-address, the timeline and read marks, and the manual cloud sync.
#include "api/router.h"

namespace tarnwicket::api {

void register_subscription_routes(Router& r);

}  // namespace tarnwicket::api
