#include "api/search_api.h"

#include "api/subscriptions_api.h"
#include "store/search.h"
#include "util/text.h"

namespace tarnwicket::api {

namespace {

// GET /api/search?q=&limit=&unread_only=&platform=&creator_id=&account_id=: the timeline's item records
// holding every word of `q`, newest first, each with a `snippet`. Unlike the timeline it looks at read
// items too unless asked not to.
Response search(Request& rq) {
    auto q = rq.query("q");
    json loc = json::array({"query", "q"});
    if (!q) throw ValidationError({{loc, "Field required", "missing", nullptr}});
    if (!util::is_valid_utf8(*q)) throw ValidationError({{loc, "Input should be a valid string", "string_type", nullptr}});
    if (util::utf8_length(*q) > store::SEARCH_QUERY_MAX_CHARS)
        throw ValidationError({{loc,
                                "String should have at most " + std::to_string(store::SEARCH_QUERY_MAX_CHARS) +
                                    " characters",
                                "string_too_long", *q}});
    if (store::search_terms(*q).empty())
        throw ValidationError({{loc, "String should hold at least one word", "string_too_short", *q}});
    long long limit = rq.query_int("limit", 100, Bounds{1, 500});
    bool unread_only = rq.query_bool("unread_only", false);
    auto filter = read_timeline_filter(rq);
    ojson out = ojson::array();
    for (auto& hit : store::search_items(*q, unread_only, limit, filter)) {
        ojson j = store::to_json(hit.item);
        j["snippet"] = std::move(hit.snippet);
        out.push_back(std::move(j));
    }
    return ok(std::move(out));
}

}  // namespace

void register_search_routes(Router& r) { r.get("/api/search", search); }

}  // namespace tarnwicket::api
