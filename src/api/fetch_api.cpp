/*
 * Runs fetches on request and reports their log and progress. A manual fetch runs inside its
 * request, so the answer comes only when the fetch is over. The metadata push follows the fetch,
 * so that new items can be among the pending ones, and its failure is logged without spoiling the
 * answer.
 */
#include "api/fetch_api.h"

#include <optional>

#include "cloud/push.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "fetching/fetch_service.h"

namespace tarnwicket::api {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.api");
    return l;
}

// The one place this API area calls the item push.
std::optional<json> push_pending_to_cloud(int batch_size) { return json(cloud::push_pending_to_cloud(batch_size)); }

int page_size() { return static_cast<int>(shell::config().FETCH_PAGE_SIZE); }

Response fetch_logs(Request& rq) {
    auto limit = rq.query_int("limit", 50, Bounds{1, 200});
    ojson out = ojson::array();
    for (const auto& r : fetching::get_fetch_logs(static_cast<size_t>(limit))) out.push_back(fetching::to_json(r));
    return ok(out);
}

Response fetch_run(Request&) {
    auto results = fetching::fetch_all_accounts(page_size());
    post_fetch_metadata_push();
    ojson counts = ojson::object();
    // JSON object keys are strings, so account 3 with 5 becomes "3": 5.
    for (const auto& [id, n] : results) counts[std::to_string(id)] = n;
    return ok(ojson{{"results", counts}});
}

Response fetch_status(Request&) { return ok(fetching::get_fetch_status()); }

Response fetch_one(Request& rq) {
    long long id = rq.path_int("account_id");
    int64_t n = 0;
    try {
        n = fetching::fetch_account(id, page_size());
    } catch (const std::exception& e) {
        // The failure itself is in the fetch log; the answer only says the fetch did not succeed.
        log()->error("manual fetch of account {} failed: {}", id, e.what());
        // Leaving here also skips the push below, which is meant for a fetch that succeeded.
        throw HttpError(500, "Internal Server Error");
    }
    post_fetch_metadata_push();
    ojson out;
    out["account_id"] = id;
    out["new_items"] = n;
    return ok(out);
}

}  // namespace

void post_fetch_metadata_push() {
    try {
        // Without a configured link this is a quiet return, not an error. The check sits inside
        // the try so that a failure to read the settings is logged too.
        if (!shell::settings::cloud_configured()) return;
        auto result = push_pending_to_cloud(50);
        if (result) log()->info("post-fetch metadata push: {}", result->dump());
    } catch (const std::exception& e) {
        // Not rethrown: the fetch before it has already succeeded, and callers still have to
        // answer with its result.
        log()->warn("post-fetch push failed (cron will retry): {}", e.what());
    }
}

void register_fetch_routes(Router& r) {
    r.get("/api/fetch/logs", fetch_logs);
    r.post("/api/fetch/run", fetch_run);
    r.get("/api/fetch/status", fetch_status);
    r.get("/api/fetch/progress", [](Request&) { return ok(fetching::get_fetch_run_progress()); });
    r.post("/api/accounts/{account_id}/fetch", fetch_one);
}

}  // namespace tarnwicket::api
