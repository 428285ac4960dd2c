/*
 * Adds the routes of the API areas to one router, passed by reference to each area's registration
 * function in turn.
 */
#include "app/routes.h"

#include "api/cloud_api.h"
#include "api/feeds_api.h"
#include "api/fetch_api.h"
#include "api/health_api.h"
#include "api/login_api.h"
#include "api/opml_api.h"
#include "api/search_api.h"
#include "api/settings_api.h"
#include "api/subscriptions_api.h"
#include "api/system_api.h"
#include "api/transcripts_api.h"

namespace tarnwicket::app {

// A new area needs its header included above and its own call here, or its routes stay out of this
// router.
void register_api_routes(api::Router& r) {
    api::register_health_routes(r);
    api::register_subscription_routes(r);
    api::register_fetch_routes(r);
    api::register_settings_routes(r);
    api::register_login_routes(r);
    api::register_cloud_routes(r);
    api::register_system_routes(r);
    api::register_search_routes(r);
    api::register_feed_routes(r);
    api::register_opml_routes(r);
    api::register_transcript_routes(r);
}

}  // namespace tarnwicket::app
