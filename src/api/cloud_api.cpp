#include "api/cloud_api.h"

#include "cloud/health.h"
#include "cloud/status.h"

namespace tarnwicket::api {

namespace {

Response update_status(Request&) { return ok(cloud::to_json(cloud::get_status())); }

Response status(Request&) { return ok(cloud::cloud_status()); }
Response test(Request&) { return ok(cloud::cloud_test()); }
Response credits(Request&) { return ok(cloud::cloud_credits()); }

}  // namespace

void register_cloud_routes(Router& r) {
    r.get("/api/update-status", update_status);
    r.get("/api/cloud/status", status);
    r.post("/api/cloud/test", test);
    r.get("/api/cloud/credits", credits);
}

}  // namespace tarnwicket::api
