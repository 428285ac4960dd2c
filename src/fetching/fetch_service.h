#pragma once
// Fetching one subscription or all of them: the platform lock and a fetch slot around the fetcher
// call, storing in one unit of work after the slot is free, the in-memory fetch log the progress page
// polls, the live table of fetches under way, and the login judgement that follows every fetch.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/fetch_slots.h"
#include "fetchers/fetcher.h"

namespace tarnwicket::fetching {

inline constexpr size_t FETCH_LOG_MAX = 100;
inline constexpr double FETCH_LOCK_TIMEOUT_SECONDS = 600;
inline constexpr double DEEP_VERIFY_MIN_GAP_SECONDS = 1800;
inline constexpr double IN_PROGRESS_STALE_SECONDS = 600;  // an entry older than this died unrecorded
inline constexpr size_t FETCH_ERROR_MAX_CHARS = 200;
inline constexpr size_t LOGIN_REASON_MAX_CHARS = 120;

struct FetchLogRecord {
    std::string ts;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    int64_t account_id = 0;
    std::string platform;
    std::string platform_uid;
    std::string creator_name;
    int64_t new_items = 0;
    std::string error;  // empty on success
    bool ok = true;
};
nlohmann::ordered_json to_json(const FetchLogRecord& r);

// Rows inserted for the account. A missing or disabled account gives 0 and records nothing. Throws
// the fetcher's error, or TimeoutError when the fetch lock is not had within 600 s (either recorded
// in the fetch log first), or the database's error when storing failed (nothing stored, nothing logged).
int64_t fetch_account(int64_t account_id, int limit = 10);

// Every enabled account's new-row count, or -1 where its fetch raised; one failure never stops the
// others. Runs on MAX_PARALLEL_FETCH threads named fetch-<n>.
std::map<int64_t, int64_t> fetch_all_accounts(int limit_per_account = 10);

// The newest `limit` fetch-log records, newest first.
std::vector<FetchLogRecord> get_fetch_logs(size_t limit = 50);

// {"in_progress": [...], "in_progress_count": n, "max_parallel": n, "recent": [...]}.
nlohmann::ordered_json get_fetch_status();
// {"run": {"running", "total", "done", "failed", "new_items", "started_at", "finished_at"}} for the runs over
// all accounts (overlapping runs add up), or {"run": null} before the first one.
nlohmann::ordered_json get_fetch_run_progress();

// A fetch whose browser died or was closed under it fails as a whole (what was read is incomplete); its
// fetch-log text begins with this, followed by the browser's own error.
inline constexpr const char* BROWSER_LOST_TEXT = "browser lost during the fetch: ";
// The text a failed fetch is recorded with.
std::string fetch_failure_text(const std::exception& error);

// Words in a fetch error that mean the platform showed a login wall (matched in the lower-cased text).
extern const std::vector<std::string> LOGIN_WALL_WORDS;
bool mentions_login_wall(std::string_view error_text);
// Whether a failed fetch hit a login wall: by the error's type first (fetchers::LoginRequired and
// fetchers::SourceBlocked, raised by the sources), by its words for any other error.
bool shows_login_wall(const std::exception& error);

// The platforms whose fetching requires a login; only these get a deep verification after an empty fetch.
bool fetch_requires_login(std::string_view platform);

// What the orchestration calls in modules above it or built after it. The assembly sets them at
// start-up; an empty member is a call that has nothing to do yet.
struct FetchHooks {
    // Unset: the registry's get_fetcher.
    std::function<std::unique_ptr<fetchers::Fetcher>(const std::string& platform)> get_fetcher;
    double lock_timeout_seconds = FETCH_LOCK_TIMEOUT_SECONDS;
    // Unix seconds for the in-progress table and the deep-verification throttle. Unset: the real clock.
    std::function<double()> clock;
    std::function<void(const std::string& platform, const std::string& reason)> mark_login_expired;
    std::function<void(const std::string& platform)> clear_failure_flag;
    // (allowed, reason)
    std::function<std::pair<bool, std::string>(const std::string& platform)> login_gate;
    // (status, detail); status ok, expired, or anything else (decides nothing)
    std::function<std::pair<std::string, std::string>(const std::string& platform)> deep_verify_login;
    std::function<void()> request_instant_push;
};
void set_fetch_hooks(FetchHooks hooks);
FetchHooks fetch_hooks();

// What the fetching of one server keeps in memory: the fetch log, the table of fetches under way, the
// progress of the runs over all accounts, the deep-verification throttle and the hooks. The assembly's
// core owns one and binds it to the threads that work for its server (util/context.h); every function
// above works on the one bound to the calling thread, else on the process's own.
class FetchState {
public:
    FetchState();
    ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;
    struct Data;
    Data& data() { return *data_; }

private:
    std::unique_ptr<Data> data_;
};
FetchState& current_fetch_state();

}  // namespace tarnwicket::fetching
