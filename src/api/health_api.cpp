/*
 * Answers the health route with a fixed status, consulting no other component.
 */
#include "api/health_api.h"

namespace tarnwicket::api {

void register_health_routes(Router& r) {
    r.get("/api/health", [](Request&) { return ok(ojson{{"status", "ok"}}); });
}

}  // namespace tarnwicket::api
