#pragma once
// The cloud as the source of truth for subscriptions: the local creators and accounts mirror the
// cloud's list in one direction (new ones created, removed ones disabled, returning ones enabled, no
// local data ever deleted), the two calls that add and remove a cloud subscription when the user
// changes one locally, and the pull of read marks set on other devices.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

// A local account younger than this is never disabled by a reconcile: the cloud may not know it yet.
inline constexpr long long RECONCILE_GRACE_PERIOD_SEC = 90;
inline constexpr int READ_PULL_LIMIT = 1000;

// The effective endpoint and the stored token are both set.
bool is_configured();

// The cloud's subscriptions, each with `platform` set; nothing when not configured or on any failure.
std::optional<std::vector<nlohmann::json>> list_remote_subscriptions();

// The cloud's answer, {already_exists: true} on 409, or nothing. Never throws.
std::optional<nlohmann::json> push_subscription_add(const std::string& platform, const std::string& account_id,
                                                    const std::string& name = "");
// True when removed or already gone (404). Never throws.
bool push_subscription_remove(const std::string& subscription_id);
// Removes the first cloud subscription of (platform, account id) that carries a subscription id.
// Never throws.
void push_subscription_remove_account(const std::string& platform, const std::string& platform_uid);

// {ok, total_remote, local_added, local_disabled, local_re_enabled, local_re_pushed, message}, or
// {ok: false, message} when the cloud's list cannot be had.
nlohmann::ordered_json reconcile_from_saas();

// Applies read marks set since `since_ts` (Unix seconds) and moves the cursor
// (settings sync.last_read_pull_at) to the newest read_at seen.
// {ok: true, pulled, marked_local[, skipped_invalid]} or {ok: false, message}.
nlohmann::ordered_json pull_read_status(long long since_ts = 0);

}  // namespace tarnwicket::cloud
