#pragma once
// Reporting gathered items to the cloud: the payload of one item, the queue of items not yet reported
// (cloud_pushed_at null), one batch with its distinguishable failures, the push run that drains the
// queue with an authentication back-off and poison isolation, and the throttled push after a fetch.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

inline constexpr double AUTH_BACKOFF_SEC = 1800;
inline constexpr double INSTANT_PUSH_MIN_GAP = 10;
inline constexpr double PREFS_TTL_SEC = 300;
inline constexpr int INSTANT_PUSH_BATCH = 100;

// One queue row: the item's columns, its account's platform and id, its creator's name.
struct PushRow {
    int64_t id = 0;
    std::string platform_item_id;
    std::optional<std::string> title;
    std::optional<std::string> url;
    std::optional<std::string> cover_url;
    std::optional<int64_t> duration_sec;
    std::optional<std::string> published_at;
    std::optional<std::string> fetched_at;
    std::optional<std::string> transcript_text;
    std::optional<std::string> transcript_segments;
    std::optional<std::string> transcript_source;
    std::optional<std::string> cloud_pushed_at;
    std::string platform;
    std::string platform_uid;
    std::optional<std::string> creator_name;
};

// ISO 8601 date or date-time ("T" or a blank between; optional fraction; "Z" or an offset; none
// means UTC) as whole Unix seconds; 0 for anything unreadable.
long long iso_to_unix(const std::string& text);

// The report payload of one row, keys in the cloud's order.
nlohmann::ordered_json row_to_push_payload(const PushRow& row);

// Up to `limit` rows not yet reported, oldest published_at first.
std::vector<PushRow> list_pending_push_items(int limit = 50);
// Marks the rows reported now; the number updated.
int mark_items_pushed(const std::vector<int64_t>& ids);

// Sends one batch. The tagged result is never empty: {ok: true, ...the cloud's answer} or
// {ok: false, kind: no_config|network|bad_body|auth|client_error|server_error, status}.
// May blank `transcript_text` in `items` when the user does not share transcripts.
nlohmann::ordered_json push_items(std::vector<nlohmann::ordered_json>& items, int timeout_seconds = 60);

// One push run of up to `batch_size` queued items (see the result shapes in the source).
nlohmann::ordered_json push_pending_to_cloud(int batch_size = 50);

// Payloads of the account's newest items, whatever their push state (the fetch worker's report).
std::vector<nlohmann::ordered_json> recent_items_for_account_push(int64_t account_id, int limit = 30);

struct LocalAccount {
    int64_t id = 0;
    int64_t creator_id = 0;
    std::string platform;
    std::string platform_uid;
    std::string display_name;
    bool enabled = true;
};
std::optional<LocalAccount> find_account(const std::string& platform, const std::string& platform_uid);

// After a fetch that stored something new: starts one "instant-push" thread unless one started less
// than 10 s ago. Never waits for it.
void trigger_instant_push();

// When the authentication back-off ends (Unix seconds; 0 when none).
double push_backoff_until();

}  // namespace tarnwicket::cloud
