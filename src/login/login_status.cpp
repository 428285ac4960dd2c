/*
 * Answers whether each platform's login looks usable without starting a browser. It draws on three
 * sources: the cookie names in the browser profile's SQLite store, failure flags kept in memory,
 * and deep-check results kept in memory and saved to a JSON file. check_one merges the store's
 * presence with the flags and deep results into one status, while login_gate looks at the cookie
 * names alone. Flags and results live in the current LoginState behind its mutex, and deep results
 * are loaded from the file on first use.
 */
#include "login/login_status.h"

#include <chrono>
#include <map>
#include <mutex>
#include <sqlite3.h>

#include "browser/profiles.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "store/subscriptions.h"
#include "util/context.h"
#include "util/files.h"
#include "util/ignored.h"

namespace tarnwicket::login {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.login_status");
    return l;
}

// Flags are not written to the results file, so they last only as long as the state object that
// holds them.
struct FailureFlag {
    long long ts = 0;
    std::string reason;
};

}  // namespace

// `mu` is held wherever the flags and deep results are read or changed. `deep_loaded` records that
// loading was attempted, not that it succeeded.
struct LoginState::Data {
    std::mutex mu;
    std::map<std::string, FailureFlag> flags;
    std::map<std::string, DeepResult> deep;
    bool deep_loaded = false;
    std::function<long long()> clock;
};

LoginState::LoginState() : data_(std::make_unique<Data>()) {}
// Defined here because destroying the unique_ptr needs the complete Data type, which exists only
// in this source file.
LoginState::~LoginState() = default;

// A state bound to the calling thread takes precedence over the process-wide one, so threads with
// different bindings see different flags and results.
LoginState& current_login_state() {
    if (LoginState* bound = util::bound_to_thread<LoginState>()) return *bound;
    static LoginState* process_state = new LoginState;  // never destroyed: background threads may still ask at exit
    return *process_state;
}

namespace {

using State = LoginState::Data;

State& state() { return current_login_state().data(); }

// Takes no lock itself, since mark_login_expired and set_deep_result call it while holding the
// mutex. That mutex is not recursive, so an injected clock must not call back into functions that
// lock the same state.
long long now_seconds() {
    auto& s = state();
    if (s.clock) return s.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

fs::path deep_results_path() { return shell::config_root() / DEEP_RESULTS_FILE; }

// Called with the state lock held.
void load_deep_locked(State& s) {
    if (s.deep_loaded) return;
    // Set before the read, so a missing or broken file is tried once per state and not on each
    // query.
    s.deep_loaded = true;
    s.deep.clear();
    const fs::path file = deep_results_path();
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    try {
        auto text = util::read_file(file);
        if (!text) throw std::runtime_error("cannot read " + file.string());
        json doc = json::parse(*text);
        if (!doc.is_object()) throw std::runtime_error("not a JSON object");
        for (auto& [platform, v] : doc.items()) {
            // An entry that is no object is skipped and the rest still load; a field of the wrong
            // type keeps its DeepResult default.
            if (!v.is_object()) continue;
            DeepResult r;
            if (v.contains("status") && v["status"].is_string()) r.status = v["status"].get<std::string>();
            // Going through double accepts fractional times as well: 1700000000.5 is stored as
            // 1700000000.
            if (v.contains("ts") && v["ts"].is_number()) r.ts = static_cast<long long>(v["ts"].get<double>());
            if (v.contains("detail") && v["detail"].is_string()) r.detail = v["detail"].get<std::string>();
            s.deep[platform] = r;
        }
    } catch (const std::exception& e) {
        // Entries read before the error are dropped too, so a load yields the whole file or
        // nothing.
        s.deep.clear();
        log()->warn("load deep results failed: {}", e.what());
    }
}

// Called with the state lock held, so saves never interleave.
void save_deep_locked(const State& s) {
    try {
        ordered_json doc = ordered_json::object();
        for (const auto& [platform, r] : s.deep)
            doc[platform] = ordered_json{{"status", r.status}, {"ts", r.ts}, {"detail", r.detail}};
        fs::create_directories(shell::config_root());
        // The replace handler substitutes invalid UTF-8 in a detail text, where the default strict
        // handler would throw and the save would be lost.
        util::write_file_atomic(deep_results_path(),
                                doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n", 0644,
                                std::string(DEEP_RESULTS_FILE) + ".tmp");
    } catch (const std::exception& e) {
        // A failed save is only logged; the result stays valid in memory.
        log()->warn("save deep results failed: {}", e.what());
    }
}

// A file path as an SQLite URI path: the characters that end a path or start a query are escaped.
std::string uri_path(const fs::path& p) {
    std::string out;
    // The unsigned type keeps bytes above 0x7F from comparing as negative and being taken for
    // control characters.
    for (unsigned char c : p.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == ' ') {
            // A percent sign, two hex digits and the terminator fill the four bytes exactly: a
            // space becomes "%20", a question mark "%3F".
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct SqliteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns just the names, not the cookie values. Every failure leaves through `fail`, which closes
// the connection and throws.
std::vector<std::string> query_names(const fs::path& store, const char* mode_query, int lock_wait_ms) {
    const std::string uri = "file:" + uri_path(store) + "?" + mode_query;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    auto fail = [&](const std::string& what) {
        // The message is copied before the close because its text belongs to the connection.
        // SQLite usually hands back a handle even when opening fails; errstr covers the case where
        // it could not allocate one.
        std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        if (db) sqlite3_close_v2(db);
        throw SqliteFailure(msg);
    };
    if (rc != SQLITE_OK) fail("open");
    sqlite3_busy_timeout(db, lock_wait_ms);
    // The query itself gets its own shorter wait, as the connection's lock wait only covers the open.
    if (sqlite3_exec(db, "PRAGMA busy_timeout=2000", nullptr, nullptr, nullptr) != SQLITE_OK) fail("pragma");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM cookies", -1, &st, nullptr) != SQLITE_OK) fail("prepare");
    std::vector<std::string> names;
    while (true) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // The column pointer is valid only until the next step or finalize, so the text is
            // copied at once. A NULL name is kept as an empty string.
            names.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        } else if (rc == SQLITE_DONE) {
            break;
        } else {
            // The statement goes first: close_v2 keeps a connection alive while it still has
            // unfinalized statements.
            sqlite3_finalize(st);
            fail("step");
        }
    }
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
    return names;
}

}  // namespace

ordered_json to_json(const LoginStatusRecord& r) {
    ordered_json j;
    j["platform"] = r.platform;
    j["profile_exists"] = r.profile_exists;
    // A missing time is written as null, so the key is present in each record.
    j["last_failure_ts"] = r.last_failure_ts ? ordered_json(*r.last_failure_ts) : ordered_json(nullptr);
    j["deep_checked_at"] = r.deep_checked_at ? ordered_json(*r.deep_checked_at) : ordered_json(nullptr);
    j["status"] = r.status;
    return j;
}

std::optional<fs::path> locate_cookie_store(const std::string& platform) {
    const fs::path dir = browser::profile_dir(platform);
    std::error_code ec;
    for (const fs::path& candidate : {dir / "Default" / "Network" / "Cookies", dir / "Default" / "Cookies"}) {
        // The `Network` location wins when both files exist. A file-system error counts as not
        // found, because the error_code overload does not throw.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// The first attempt respects SQLite's locks; the second declares the file immutable, which makes
// SQLite skip locking and change detection. An empty list means a readable store without cookies,
// while nullopt means neither attempt could read it, and login_gate treats the two differently.
std::optional<std::vector<std::string>> read_cookie_names(const fs::path& store) {
    const std::string label = store.string();
    try {
        return query_names(store, "mode=ro", 3000);
    } catch (const std::exception& e) {
        log()->debug("cookie read (ro) failed for {}: {} — 退回 immutable", label, e.what());
    }
    try {
        return query_names(store, "mode=ro&immutable=1", 2000);
    } catch (const std::exception& e) {
        log()->debug("cookie read failed for {}: {} (Chrome 可能锁着；靠深度检测判断)", label, e.what());
    }
    return std::nullopt;
}

// The flag and deep result are copied out under the lock, and the status is worked out from the
// copies after it is released. The profile counts as existing only when a cookie store file is
// found in it.
LoginStatusRecord check_one(const PlatformLogin& p) {
    const std::string& id = p.id;
    const auto store = locate_cookie_store(id);
    const auto& names = p.auth_cookies;
    std::optional<FailureFlag> flag;
    std::optional<DeepResult> deep;
    {
        auto& s = state();
        std::lock_guard lk(s.mu);
        load_deep_locked(s);
        if (auto it = s.flags.find(id); it != s.flags.end()) flag = it->second;
        if (auto it = s.deep.find(id); it != s.deep.end()) deep = it->second;
    }
    LoginStatusRecord r;
    r.platform = id;
    r.profile_exists = store.has_value();
    if (flag) r.last_failure_ts = flag->ts;
    if (deep) r.deep_checked_at = deep->ts;

    const long long now = now_seconds();
    if (names.empty()) {
        r.status = "no_login_needed";
    } else if (!store) {
        r.status = "no_profile";
    } else if (deep && now - deep->ts < DEEP_RESULT_FRESH_SECONDS) {
        r.status = deep->status;
    } else if (deep && deep->status == "ok" && !flag) {
        r.status = "ok";
    } else if (flag && now - flag->ts < FAILURE_FLAG_FRESH_SECONDS) {
        r.status = "expired";
    } else {
        r.status = "unknown";
    }
    return r;
}

std::vector<LoginStatusRecord> check_all() {
    std::vector<LoginStatusRecord> out;
    // The first pass takes the platforms that have authentication cookies and the second those
    // without, each in registry order.
    for (const bool with_login : {true, false})
        for (const auto& p : login_rows())
            if (p.auth_cookies.empty() != with_login) out.push_back(check_one(p));
    return out;
}

// A platform that is unknown, needs no login or has no cookie names passes. Otherwise one matching
// name is enough; flags and deep results are not consulted.
std::pair<bool, std::string> login_gate(const std::string& platform) {
    const PlatformLogin* p = find_login(platform);
    if (!p || !p->needs_login || p->auth_cookies.empty()) return {true, ""};
    const auto store = locate_cookie_store(platform);
    if (!store) return {false, "未检测到登录 profile，请先扫码登录"};
    const auto names = read_cookie_names(*store);
    // The browser may be holding the store: a fetch is better than a false alarm.
    if (!names) return {true, ""};
    for (const auto& want : p->auth_cookies) {
        for (const auto& n : *names)
            if (n == want) return {true, ""};
    }
    return {false, "登录态已失效（未找到有效 cookie），请点「重新登录」重新扫码"};
}

void mark_login_expired(const std::string& platform, const std::string& reason) {
    {
        auto& s = state();
        std::lock_guard lk(s.mu);
        // A repeated failure overwrites the earlier time and reason, which restarts the flag's
        // freshness period.
        s.flags[platform] = FailureFlag{now_seconds(), reason.empty() ? "fetch failed" : reason};
    }
    log()->warn("marked login expired: {} (reason: {})", platform, reason);
}

void clear_failure_flag(const std::string& platform) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.flags.erase(platform);
}

// A failure flag for the platform is left in place; clear_failure_flag removes it separately.
void set_deep_result(const std::string& platform, const std::string& status, const std::string& detail) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // The save writes the whole map, so the stored results must be loaded first or the other
    // platforms' entries would vanish from the file.
    load_deep_locked(s);
    s.deep[platform] = DeepResult{status, now_seconds(), detail};
    save_deep_locked(s);
}

// Returns a copy whatever its age; check_one applies the freshness limit.
std::optional<DeepResult> deep_result(const std::string& platform) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    load_deep_locked(s);
    if (auto it = s.deep.find(platform); it != s.deep.end()) return it->second;
    return std::nullopt;
}

std::optional<std::pair<long long, std::string>> failure_flag(const std::string& platform) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (auto it = s.flags.find(platform); it != s.flags.end()) return std::make_pair(it->second.ts, it->second.reason);
    return std::nullopt;
}

std::set<std::string> subscribed_platforms() {
    std::set<std::string> out;
    try {
        for (const auto& a : store::list_accounts()) out.insert(a.platform);
    } catch (...) {
        util::note_ignored_error("login/login_status: for (const auto& a : store::list_accounts()) out.insert(a...");
        // A store that fails partway gives an empty set, not the platforms collected so far.
        return {};
    }
    return out;
}

std::set<std::string> needs_login_platforms() {
    std::set<std::string> out;
    // Subscribed platforms without a registry row are left out.
    for (const auto& p : subscribed_platforms())
        if (const PlatformLogin* known = find_login(p); known && known->needs_login) out.insert(p);
    return out;
}

// Affects the state current on the calling thread; an empty function brings back the system clock.
void set_login_clock_for_tests(std::function<long long()> clock) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.clock = std::move(clock);
}

}  // namespace tarnwicket::login
