/*
 * Serves the cloud link to the web UI by turning each request into a call on the cloud layer and
 * wrapping the result as JSON. The handlers keep no state between requests. The push, the pending
 * list and the pairing start read their input first and call the cloud layer only afterwards.
 */
#include "api/cloud_api.h"

#include "cloud/health.h"
#include "cloud/pairing.h"
#include "cloud/push.h"
#include "cloud/status.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::api {

namespace {

Response update_status(Request&) { return ok(cloud::to_json(cloud::get_status())); }

Response push_now(Request& rq) {
    // Without a batch in the query 50 is used. The bounds of 1 to 200 lie well inside int, so the
    // cast loses nothing.
    int batch = static_cast<int>(rq.query_int("batch", 50, Bounds{1, 200}));
    return ok(cloud::push_pending_to_cloud(batch));
}

Response pending(Request& rq) {
    int limit = static_cast<int>(rq.query_int("limit", 20, Bounds{1, 200}));
    ojson items = ojson::array();
    for (const auto& r : cloud::list_pending_push_items(limit)) {
        ojson i;
        i["id"] = r.id;
        i["platform"] = r.platform;
        i["platform_item_id"] = r.platform_item_id;
        // A missing title or source is sent as null, so the key is present in every row.
        i["title"] = r.title ? ojson(*r.title) : ojson();
        i["transcript_source"] = r.transcript_source ? ojson(*r.transcript_source) : ojson();
        // Only the length goes out, not the text; a missing transcript is measured as an empty
        // one.
        i["transcript_len"] = util::utf8_length(r.transcript_text.value_or(""));
        items.push_back(std::move(i));
    }
    ojson out;
    // Taken before the move below empties the array. It counts the rows in this answer, not the
    // whole queue.
    out["count"] = items.size();
    out["items"] = std::move(items);
    return ok(std::move(out));
}

Response pair_start(Request& rq) {
    BodyReader r(rq.body());
    auto endpoint = r.str("endpoint", true);
    r.done();
    std::string base = cloud::normalize_pair_endpoint(*endpoint);
    // Checked after normalising, so input that normalises to nothing is refused as well.
    if (base.empty()) throw InvalidValue("endpoint 不能为空");
    return ok(cloud::to_json(cloud::start_pair(base)));
}
Response pair_status(Request&) { return ok(cloud::to_json(cloud::get_state())); }
Response pair_cancel(Request&) { return ok(cloud::to_json(cloud::cancel_pair())); }

Response status(Request&) { return ok(cloud::cloud_status()); }
Response test(Request&) { return ok(cloud::cloud_test()); }
Response credits(Request&) { return ok(cloud::cloud_credits()); }

}  // namespace

void register_cloud_routes(Router& r) {
    r.get("/api/update-status", update_status);
    r.post("/api/cloud/push", push_now);
    r.get("/api/cloud/pending", pending);
    r.post("/api/cloud/pair/start", pair_start);
    r.get("/api/cloud/pair/status", pair_status);
    r.post("/api/cloud/pair/cancel", pair_cancel);
    r.get("/api/cloud/status", status);
    r.post("/api/cloud/test", test);
    r.get("/api/cloud/credits", credits);
}

}  // namespace tarnwicket::api
