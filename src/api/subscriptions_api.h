#pragma once
// Creators, accounts, add-by-address, the timeline and read marks, and the manual cloud sync.
#include "api/router.h"
#include "store/subscriptions.h"

namespace tarnwicket::api {

void register_subscription_routes(Router& r);

// The optional narrowing of the timeline from the query (`platform`, `creator_id`, `account_id`), the
// same for the page, the counts and the search; 422 for a platform outside the list or a bad id.
store::TimelineFilter read_timeline_filter(Request& rq);

}  // namespace tarnwicket::api
