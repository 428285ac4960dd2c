#pragma once
// A cheap login status per platform without opening a browser: the profile's cookie store on disk,
// the last deep verification (kept in memory and in login_deep_results.json) and the failure flags
// that fetches raise; plus the login gate every fetch of a gated platform passes first.
//
// The last deep verification is the authority; cookie names on disk only decide whether a fetch may
// start, since a cookie's name can outlive its token.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "login/login_checker.h"

namespace tarnwicket::login {

inline constexpr long long DEEP_RESULT_FRESH_SECONDS = 3600;
inline constexpr long long FAILURE_FLAG_FRESH_SECONDS = 86400;
inline constexpr const char* DEEP_RESULTS_FILE = "login_deep_results.json";

struct LoginStatusRecord {
    std::string platform;
    bool profile_exists = false;  // a cookie store file was found
    std::optional<long long> last_failure_ts;
    std::optional<long long> deep_checked_at;
    std::string status;  // ok, expired, unknown, no_profile, no_login_needed
};
nlohmann::ordered_json to_json(const LoginStatusRecord& r);

// <profile>/Default/Network/Cookies, else the older <profile>/Default/Cookies; nothing when neither
// exists. The profile directory is taken as it is (no migration).
std::optional<std::filesystem::path> locate_cookie_store(const std::string& platform);

// The names in the store's cookies table: read-only first (sees what still sits in the write-ahead
// log), then immutable (ignores locks and the log). Nothing when both fail, which is not the same as
// an empty list.
std::optional<std::vector<std::string>> read_cookie_names(const std::filesystem::path& store);

LoginStatusRecord check_one(const PlatformLogin& p);
// Every platform of the login registry: those with a login first, then the public ones, each in the
// registry's order.
std::vector<LoginStatusRecord> check_all();

// (allowed, reason). Fail-open: only a missing store or a store without any authentication cookie
// refuses.
std::pair<bool, std::string> login_gate(const std::string& platform);

void mark_login_expired(const std::string& platform, const std::string& reason = "");
void clear_failure_flag(const std::string& platform);
// Stores {status, now, detail} and rewrites the results file atomically.
void set_deep_result(const std::string& platform, const std::string& status, const std::string& detail = "");

struct DeepResult {
    std::string status;
    long long ts = 0;
    std::string detail;
};
std::optional<DeepResult> deep_result(const std::string& platform);
// The raised failure flag: (when, reason).
std::optional<std::pair<long long, std::string>> failure_flag(const std::string& platform);

// Platform ids of all local accounts, enabled or not; empty on any error.
std::set<std::string> subscribed_platforms();
// subscribed_platforms() among the platforms whose fetch requires a login.
std::set<std::string> needs_login_platforms();

// What the login status of one server keeps in memory: the failure flags, the deep results read from
// their file (read again by a fresh state) and the clock. The assembly's core owns one and binds it to
// the threads that work for its server (util/context.h); the functions above work on the one bound to
// the calling thread, else on the process's own.
class LoginState {
public:
    LoginState();
    ~LoginState();
    LoginState(const LoginState&) = delete;
    LoginState& operator=(const LoginState&) = delete;
    struct Data;
    Data& data() { return *data_; }

private:
    std::unique_ptr<Data> data_;
};
LoginState& current_login_state();

// Tests: replace the clock of the current state (whole seconds since the epoch; nullptr restores the
// real one).
void set_login_clock_for_tests(std::function<long long()> clock);

}  // namespace tarnwicket::login
