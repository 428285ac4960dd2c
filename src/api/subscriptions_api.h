#pragma once
// Creators, accounts, add-by-address, the timeline and read marks, and the manual cloud sync.
#include "api/router.h"
#include "store/subscriptions.h"

#include <string>
#include <vector>

namespace tarnwicket::api {

void register_subscription_routes(Router& r);

// The optional narrowing of the timeline from the query (`platform`, `creator_id`, `account_id`), the
// same for the page, the counts and the search; 422 for a platform outside the list or a bad id.
store::TimelineFilter read_timeline_filter(Request& rq);

// A subscription added here that the cloud's mirror is to learn of.
struct MirrorOffer {
    std::string platform;
    std::string account_id;
    std::string name;
};
// Offers subscriptions added in bulk (an imported list) to the cloud's mirror once the link is
// configured, one after another on a thread of their own, so the answer never waits on the cloud.
// Best effort, like the single add: a failure is logged by the mirror and changes nothing here.
void offer_to_cloud_mirror(std::vector<MirrorOffer> offers);

}  // namespace tarnwicket::api
