#pragma once
// The cloud link as the web UI sees it: update status, pushing by hand and the queue behind it, the
// connection summary, the self-test and the credits.
#include "api/router.h"

namespace tarnwicket::api {

void register_cloud_routes(Router& r);

}  // namespace tarnwicket::api
