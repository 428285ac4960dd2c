#pragma once
// Fetching by hand and watching it: run every account or one, the fetch log and the live status.
#include "api/router.h"

namespace tarnwicket::api {

void register_fetch_routes(Router& r);

// After a manual fetch: when the cloud link is configured, report up to 50 pending items at once so
// titles and covers reach the cloud before the next push job. Never throws; errors are logged.
void post_fetch_metadata_push();

}  // namespace tarnwicket::api
