/*
 * Produces finished items for one uploader: fetch_recent runs the browser scraper for a single
 * mid, converts each Article it returns, then asks Bilibili's view API for lengths that are still
 * missing or too small. A profile that is not ready is reported by an exception before the scraper
 * is built. A length the API cannot supply is only logged, and the item keeps the value it had.
 */
#include "platforms/bilibili/adapter.h"

#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "net/http_client.h"
#include "platforms/bilibili/browser.h"
#include "platforms/bilibili/source.h"
#include "login/login_checker.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/pause.h"

namespace tarnwicket::platforms::bilibili {

namespace {

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.fetchers");
    return l;
}

// The length the view API gives for one BV id; throws with the reason when it gives none.
long long view_api_duration(const std::string& bvid) {
    net::RequestOptions options;
    options.headers = {{"User-Agent", BILIBILI_VIEW_API_USER_AGENT},
                       {"Referer", shell::host_url("bilibili.web", "/video/" + bvid + "/")}};
    options.timeout = std::chrono::seconds(BILIBILI_VIEW_API_TIMEOUT_SEC);
    auto r = net::get(shell::host_url("bilibili.api", "/x/web-interface/view?bvid=" + bvid), options);
    if (!r.transport_ok()) throw std::runtime_error(r.error.empty() ? "no answer" : r.error);
    if (r.status != 200) throw std::runtime_error("HTTP " + std::to_string(r.status));
    auto doc = r.json();
    // An answer without a code counts as -1 and so as a failure; only an explicit 0 goes on.
    if (!doc.is_object() || doc.value("code", -1) != 0) {
        throw std::runtime_error("code=" + (doc.is_object() && doc.contains("code") ? doc["code"].dump() : "?"));
    }
    // One null pointer stands for both a missing "data" and one that is not an object, so a single
    // test below covers the two.
    const auto* data = doc.contains("data") && doc["data"].is_object() ? &doc["data"] : nullptr;
    if (!data || !data->contains("duration") || !(*data)["duration"].is_number_integer())
        throw std::runtime_error("no duration in the answer");
    long long d = (*data)["duration"].get<long long>();
    if (d <= 0) throw std::runtime_error("duration " + std::to_string(d));
    return d;
}

}  // namespace

fetchers::FetchedItem bilibili_article_to_item(const fetchers::Article& article) {
    fetchers::FetchedItem item;
    item.published_at = article.published_at ? fetchers::iso_text(*article.published_at) : std::string();
    std::optional<long long> duration = article.duration_sec;
    // A zero or negative length counts as none. The scraper puts the card's length into the
    // summary, as in "Title | Views: 12 | 3:45", which makes that text a second place to look.
    if (!duration || *duration <= 0) duration = fetchers::duration_from_text(article.summary.value_or(""));
    item.duration_sec = duration;
    item.platform_item_id = fetchers::extract_item_id(fetchers::IdRule::bv_or_av, article.url);
    item.title = fetchers::strip_creator_prefix(article.title);
    const std::string& id = item.platform_item_id;
    // The canonical address drops tracking queries and whatever host the page linked through.
    if (id.rfind("BV", 0) == 0 || id.rfind("av", 0) == 0) item.url = shell::host_url("bilibili.web", "/video/" + id + "/");
    else item.url = article.url;
    item.cover_url = article.content ? fetchers::cover_from_content(*article.content) : std::string();
    item.summary = article.summary.value_or("");
    return item;
}

void enrich_bilibili_durations(std::vector<fetchers::FetchedItem>& items) {
    for (auto& item : items) {
        if (item.duration_sec && *item.duration_sec > 1) continue;
        // The request is keyed by bvid, so items with an av id cannot be looked up this way and
        // keep the length they have.
        if (item.platform_item_id.rfind("BV", 0) != 0) continue;
        try {
            // The assignment happens only after a normal return, so a failed lookup leaves the old
            // length untouched.
            item.duration_sec = view_api_duration(item.platform_item_id);
        } catch (const std::exception& e) {
            log()->debug("bilibili duration enrich failed for {}: {}", item.platform_item_id, e.what());
        }
        // Items skipped by the two tests above make no request and cost no pause.
        util::pause_for(BILIBILI_ENRICH_PAUSE_SEC);
    }
}

std::vector<fetchers::FetchedItem> BilibiliSource::fetch_recent(const std::string& mid, int limit) {
    auto [ready, reason] = platforms::bilibili::check_bilibili_ready();
    if (!ready)
        throw fetchers::SourceNotReady("bilibili profile not ready: " + reason + ". Run: " +
                             login::get_login_command("bilibili"));

    platforms::bilibili::BilibiliUPGenerator source(false);
    source.options().inputs["UP_MIDS"] = {mid};
    // Both caps get the same limit: the first replaces the scraper's default count per uploader,
    // the second is the cap for the whole run. With a single mid the two mean the same.
    source.options().caps["MAX_VIDEOS_DAILY"] = limit;
    source.options().caps[fetchers::RUN_MAX_ARTICLES] = limit;
    log()->info("bilibili real fetch: mid={} limit={}", mid, limit);
    // Most scraper failures come back as a short or empty list, but a lost browser is thrown from
    // here through to the caller.
    auto articles = source.fetch_articles();

    std::vector<fetchers::FetchedItem> items;
    items.reserve(articles.size());
    for (const auto& a : articles) items.push_back(bilibili_article_to_item(a));
    enrich_bilibili_durations(items);
    log()->info("bilibili real fetch returned {} items for mid={}", items.size(), mid);
    return items;
}

}  // namespace tarnwicket::platforms::bilibili
