#include "fetching/fetch_service.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "cdp/errors.h"
#include "fetchers/source_errors.h"
#include "platforms/registry.h"
#include "shell/logging.h"
#include "store/db.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/time.h"
#include "util/ignored.h"

namespace tarnwicket::fetching {

using nlohmann::ordered_json;

const std::vector<std::string> LOGIN_WALL_WORDS = {"login",        "signin",  "sign in", "登录",
                                                   "redirect",     "challenge", "verification",
                                                   "captcha",      "验证",    "扫码",    "passport",
                                                   "not logged"};

namespace {

struct InProgress {
    int64_t account_id;
    std::string platform;
    std::string creator_name;
    double started_at;
};

// Progress of the runs over all accounts, for the UI's "done / total" while one lasts. Runs that overlap
// (the scheduler's and the user's) add up; the figures stay readable after the last run ends.
struct RunProgress {
    int active = 0;
    size_t total = 0;
    size_t done = 0;
    size_t failed = 0;
    int64_t new_items = 0;
    double started_at = 0;
    std::optional<double> finished_at;
};

}  // namespace

struct FetchState::Data {
    std::mutex hooks_mu;
    std::shared_ptr<const FetchHooks> hooks = std::make_shared<const FetchHooks>();
    std::mutex progress_mu;
    std::map<int64_t, InProgress> progress;
    std::optional<RunProgress> run;  // guarded by progress_mu; empty until the first run
    std::mutex log_mu;
    std::deque<FetchLogRecord> ring;
    std::mutex throttle_mu;
    std::map<std::string, double> last_deep_verify;
};

FetchState::FetchState() : data_(std::make_unique<Data>()) {}
FetchState::~FetchState() = default;

FetchState& current_fetch_state() {
    if (FetchState* bound = util::bound_to_thread<FetchState>()) return *bound;
    static FetchState* process_state = new FetchState;  // outlives static destruction: fetches may still end
    return *process_state;
}

namespace {

FetchState::Data& current_state() { return current_fetch_state().data(); }

shell::Logger log() {
    static auto l = shell::get_logger("app.services");
    return l;
}

double real_unix_now() { return util::unix_seconds(std::chrono::system_clock::now()); }

// --- hooks -----------------------------------------------------------------------------------------

std::shared_ptr<const FetchHooks> hooks_snapshot() {
    auto& st = current_state();
    std::lock_guard lk(st.hooks_mu);
    return st.hooks;
}

double unix_now(const FetchHooks& h) { return h.clock ? h.clock() : real_unix_now(); }

// --- in-progress table -----------------------------------------------------------------------------

void progress_enter(InProgress e) {
    auto& st = current_state();
    std::lock_guard lk(st.progress_mu);
    st.progress[e.account_id] = std::move(e);
}

void progress_leave(int64_t account_id) {
    auto& st = current_state();
    std::lock_guard lk(st.progress_mu);
    st.progress.erase(account_id);
}

struct Account {
    int64_t id = 0;
    std::string platform;
    std::string platform_uid;
    std::string creator_name;
};

std::optional<Account> enabled_account(int64_t account_id, store::Connection* kept) {
    auto look_up = [&](store::Connection& c) -> std::optional<Account> {
        auto s = c.cached(
            "SELECT a.id, a.platform, a.platform_uid, COALESCE(c.name, '') AS creator_name FROM accounts a "
            "LEFT JOIN creators c ON c.id = a.creator_id WHERE a.id = ? AND a.enabled = 1");
        s->bind(1, account_id);
        if (!s->step()) return std::nullopt;
        return Account{s->get_int("id"), s->get_text("platform"), s->get_text("platform_uid"),
                       s->get_text("creator_name")};
    };
    if (kept) return store::read(*kept, look_up);
    return store::read(look_up);
}

std::string creator_name_of(int64_t account_id) {
    try {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare(
                "SELECT c.name FROM accounts a JOIN creators c ON c.id = a.creator_id WHERE a.id = ?");
            s.bind(1, account_id);
            return s.step() ? s.text_at(0) : std::string();
        });
    } catch (...) {
        util::note_ignored_error("fetching/fetch_service: return store::read([&](store::Connection& c)");
        return {};
    }
}

// Appends one record and leaves the in-progress table. `creator_name` is read now unless given.
void record_fetch(const Account& a, int64_t new_items, const std::string& error,
                  std::optional<std::string> creator_name = std::nullopt) {
    progress_leave(a.id);
    FetchLogRecord r;
    r.ts = util::iso_second_z(std::chrono::system_clock::now());
    r.account_id = a.id;
    r.platform = a.platform;
    r.platform_uid = a.platform_uid;
    r.creator_name = creator_name ? *creator_name : creator_name_of(a.id);
    r.new_items = new_items;
    r.error = util::utf8_prefix(error, FETCH_ERROR_MAX_CHARS);
    r.ok = r.error.empty();
    auto& st = current_state();
    std::lock_guard lk(st.log_mu);
    st.ring.push_back(std::move(r));
    while (st.ring.size() > FETCH_LOG_MAX) st.ring.pop_front();
}

// --- login judgement -------------------------------------------------------------------------------

void judge_after_error(const FetchHooks& h, const std::string& platform, const std::exception& error) {
    try {
        if (shows_login_wall(error) && h.mark_login_expired)
            h.mark_login_expired(platform, util::utf8_prefix(error.what(), LOGIN_REASON_MAX_CHARS));
    } catch (...) {
        // The judgement never changes the fetch's outcome.
        util::note_ignored_error("fetching/fetch_service: login judgement after a failed fetch");
    }
}

void deep_verify_after_empty(const std::shared_ptr<const FetchHooks>& h, const std::string& platform) {
    if (!fetch_requires_login(platform)) return;  // an empty result there just means nothing new
    if (!h->deep_verify_login) return;
    {
        auto& st = current_state();
        std::lock_guard lk(st.throttle_mu);
        double now = unix_now(*h);
        auto it = st.last_deep_verify.find(platform);
        if (it != st.last_deep_verify.end() && now - it->second < DEEP_VERIFY_MIN_GAP_SECONDS) return;
        st.last_deep_verify[platform] = now;
    }
    std::thread(util::carry_context([h, platform] {
        // Thread names are cut to 15 bytes by the system.
        std::string name = ("deepverify-" + platform).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        auto lg = log();
        try {
            auto [status, detail] = h->deep_verify_login(platform);
            if (status == "expired") {
                if (h->mark_login_expired) h->mark_login_expired(platform, "抓0条深度验证: " + detail);
                lg->warn("deep verify {} → EXPIRED: {}", platform, detail);
            } else {
                lg->info("deep verify {} → {} ({})", platform, status, detail);
            }
        } catch (const std::exception& e) {
            lg->warn("deep verify {} failed: {}", platform, e.what());
        } catch (...) {
            lg->warn("deep verify {} failed: {}", platform, "unknown error");
        }
    })).detach();
}

void judge_after_items(const std::shared_ptr<const FetchHooks>& h, const std::string& platform, bool got_items) {
    try {
        if (got_items) {
            // The fetch just proved the login works.
            if (h->clear_failure_flag) h->clear_failure_flag(platform);
            return;
        }
        if (!h->login_gate) return;
        auto [allowed, reason] = h->login_gate(platform);
        if (!allowed) {
            if (h->mark_login_expired)
                h->mark_login_expired(platform, reason.empty() ? "fetched 0 items; cookie invalid" : reason);
            return;
        }
        // Cookies present and still nothing: the login may have expired on the platform's side.
        deep_verify_after_empty(h, platform);
    } catch (...) {
        // The judgement never changes the fetch's outcome.
        util::note_ignored_error("fetching/fetch_service: login judgement after a fetch");
    }
}

// --- storing ---------------------------------------------------------------------------------------

struct StoreOutcome {
    int64_t new_items = 0;
    bool backfilled = false;
    std::string creator_name;
};

constexpr const char* INSERT_SQL =
    "INSERT OR IGNORE INTO items (account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, "
    "summary) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Completes what an earlier fetch did not know (a length of null/0/1, an empty cover) and queues the
// row for the cloud again; a row with nothing to complete is left untouched.
constexpr const char* BACKFILL_SQL =
    "UPDATE items SET "
    "duration_sec = CASE WHEN ?3 > 0 AND (duration_sec IS NULL OR duration_sec IN (0, 1)) THEN ?3 "
    "ELSE duration_sec END, "
    "cover_url = CASE WHEN ?4 <> '' AND (cover_url IS NULL OR cover_url = '') THEN ?4 ELSE cover_url END, "
    "cloud_pushed_at = NULL "
    "WHERE account_id = ?1 AND platform_item_id = ?2 AND ("
    "(?3 > 0 AND (duration_sec IS NULL OR duration_sec IN (0, 1))) OR "
    "(?4 <> '' AND (cover_url IS NULL OR cover_url = '')))";

// Writers wait for each other on SQLite's lock. Its own busy wait sleeps in steps of 1 to 100 ms, far
// longer than one account's write takes, so fetch threads storing at the same moment would mostly
// sleep; this one retries every 100 microseconds within the same 15-second budget.
int store_busy_wait(void* start_ptr, int attempts) {
    auto* start = static_cast<std::chrono::steady_clock::time_point*>(start_ptr);
    auto now = std::chrono::steady_clock::now();
    if (attempts == 0) *start = now;
    if (now - *start > std::chrono::seconds(15)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
}

// Storing units checkpoint the write-ahead log themselves, once per this many units, instead of at
// every commit past the log's size limit: with fetch threads reading and writing all the time the log
// rarely gets restarted, and the automatic checkpoint would then sync the disk on every commit.
constexpr int STORE_UNITS_PER_CHECKPOINT = 100;
std::atomic<int> g_store_units{0};
// A passive checkpoint never waits for readers, so under steady reading it copies pages but never lets
// the log start over, and the file grows without end (hundreds of megabytes in one run over thousands
// of accounts). Past this size the checkpoint waits (on the busy wait) until the readers have moved on,
// then truncates the log file.
constexpr uintmax_t WAL_TRUNCATE_BYTES = 32u * 1024 * 1024;

uintmax_t wal_size(const std::filesystem::path& db) {
    std::error_code ec;
    auto n = std::filesystem::file_size(db.string() + "-wal", ec);
    return ec ? 0 : n;
}

// A connection set up for storing fetched items. A fetch worker keeps one for the length of a run, so
// that each account's storing costs its statements, not a connection's set-up (opening the file, its
// settings, reading the schema with the search index's triggers, preparing every statement).
class StoringConnection {
public:
    explicit StoringConnection(const std::filesystem::path& file) : c_(file) {
        sqlite3_busy_handler(c_.raw(), store_busy_wait, &busy_start_);
        c_.exec("PRAGMA wal_autocheckpoint=0");
    }
    StoringConnection(const StoringConnection&) = delete;
    StoringConnection& operator=(const StoringConnection&) = delete;
    store::Connection& connection() { return c_; }

private:
    store::Connection c_;
    std::chrono::steady_clock::time_point busy_start_;  // the busy wait's own clock
};

// One unit of work, like transact(), on a connection set up for storing fetched items: the one kept by
// the calling fetch worker, else a new one.
template <class F>
auto store_unit(StoringConnection* kept, F&& fn) {
    std::optional<StoringConnection> own;
    if (!kept) kept = &own.emplace(store::db_file());
    store::Connection& c = kept->connection();
    c.begin(true);
    try {
        auto r = fn(c);
        c.commit();
        const bool too_big = wal_size(c.file()) > WAL_TRUNCATE_BYTES;  // one stat per unit: cheap beside a commit
        if (++g_store_units % STORE_UNITS_PER_CHECKPOINT == 0 || too_big) {
            try {
                c.exec(too_big ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const std::exception& e) {
                log()->debug("checkpoint after storing failed: {}", e.what());
            }
        }
        return r;
    } catch (...) {
        c.rollback();
        throw;
    }
}

StoreOutcome store_items(StoringConnection* kept, int64_t account_id, const std::vector<fetchers::FetchedItem>& items) {
    return store_unit(kept, [&](store::Connection& c) {
        StoreOutcome out;
        auto ins = c.cached(INSERT_SQL);
        for (const auto& it : items) {
            std::optional<int64_t> duration;
            if (it.duration_sec) duration = static_cast<int64_t>(*it.duration_sec);
            ins->bind_all(account_id, it.platform_item_id, it.title, it.url, it.cover_url, duration, it.published_at,
                          it.summary);
            bool inserted = false;
            try {
                ins->step();
                inserted = c.changes() > 0;
            } catch (const store::IntegrityError&) {
                // Refused by a rule of the table: treated like a known item, the others still go in.
                util::note_ignored_error("fetching/fetch_service: an item refused by the table");
            }
            ins->reset();
            if (inserted) {
                ++out.new_items;
                continue;
            }
            auto fill = c.cached(BACKFILL_SQL);
            fill->bind_all(account_id, it.platform_item_id, duration, it.cover_url);
            try {
                fill->step();
                if (c.changes() > 0) out.backfilled = true;
            } catch (const store::IntegrityError&) {
                util::note_ignored_error("fetching/fetch_service: completing a known item");
            }
        }
        {
            auto stamp = c.cached("UPDATE accounts SET last_fetched_at = datetime('now') WHERE id = ?");
            stamp->bind(1, account_id);
            stamp->step();
        }
        auto name = c.cached("SELECT c.name FROM accounts a JOIN creators c ON c.id = a.creator_id WHERE a.id = ?");
        name->bind(1, account_id);
        if (name->step()) out.creator_name = name->text_at(0);
        return out;
    });
}

void request_push(const FetchHooks& h) {
    if (!h.request_instant_push) return;
    try {
        h.request_instant_push();
    } catch (const std::exception& e) {
        log()->warn("instant push request failed: {}", e.what());
    }
}

}  // namespace

ordered_json to_json(const FetchLogRecord& r) {
    return ordered_json{{"ts", r.ts},
                        {"account_id", r.account_id},
                        {"platform", r.platform},
                        {"platform_uid", r.platform_uid},
                        {"creator_name", r.creator_name},
                        {"new_items", r.new_items},
                        {"error", r.error},
                        {"ok", r.ok}};
}

bool mentions_login_wall(std::string_view error_text) {
    std::string low = util::to_lower(error_text);
    for (const auto& w : LOGIN_WALL_WORDS)
        if (low.find(w) != std::string::npos) return true;
    return false;
}

bool shows_login_wall(const std::exception& error) {
    // The sources and browser modules say what they saw; only untyped errors, which come from
    // outside programs and the network, are judged by their words.
    if (dynamic_cast<const fetchers::LoginRequired*>(&error) || dynamic_cast<const fetchers::SourceBlocked*>(&error))
        return true;
    return mentions_login_wall(error.what());
}

std::string fetch_failure_text(const std::exception& error) {
    if (dynamic_cast<const cdp::BrowserGone*>(&error)) return BROWSER_LOST_TEXT + std::string(error.what());
    return error.what();
}

bool fetch_requires_login(std::string_view platform) {
    const auto* d = platforms::find_platform(platform);
    return d && d->needs_login;
}

void set_fetch_hooks(FetchHooks hooks) {
    auto p = std::make_shared<const FetchHooks>(std::move(hooks));
    auto& st = current_state();
    std::lock_guard lk(st.hooks_mu);
    st.hooks = std::move(p);
}

FetchHooks fetch_hooks() { return *hooks_snapshot(); }

namespace {

// One account's fetch, storing through `kept` when a fetch worker keeps a connection for its run.
int64_t fetch_account_on(StoringConnection* kept, int64_t account_id, int limit) {
    auto hooks = hooks_snapshot();
    auto account = enabled_account(account_id, kept ? &kept->connection() : nullptr);
    if (!account) return 0;
    const Account& a = *account;

    progress_enter(InProgress{a.id, a.platform, a.creator_name, unix_now(*hooks)});

    std::vector<fetchers::FetchedItem> items;
    {
        browser::FetchGate::Guard guard;
        try {
            guard = browser::current_fetch_gate().enter(hooks->lock_timeout_seconds, a.platform);
        } catch (const TimeoutError& e) {
            record_fetch(a, 0, std::string("fetch_lock timeout: ") + e.what());
            log()->error("fetch_account {} lock timeout: {}", a.id, e.what());
            throw;
        } catch (...) {
            progress_leave(a.id);
            throw;
        }
        try {
            auto fetcher = hooks->get_fetcher ? hooks->get_fetcher(a.platform) : platforms::get_fetcher(a.platform);
            items = fetcher->fetch_recent(a.platform_uid, limit);
        } catch (const std::exception& e) {
            std::string text = fetch_failure_text(e);
            guard.release();
            record_fetch(a, 0, text);
            judge_after_error(*hooks, a.platform, e);
            log()->error("fetch_account {} failed: {}", a.id, text);
            throw;
        } catch (...) {
            guard.release();
            record_fetch(a, 0, "unknown error");
            log()->error("fetch_account {} failed: {}", a.id, "unknown error");
            throw;
        }
    }

    StoreOutcome stored;
    try {
        stored = store_items(kept, a.id, items);
    } catch (...) {
        // Nothing was stored and nothing is logged for this fetch; it is no longer under way either.
        progress_leave(a.id);
        throw;
    }
    record_fetch(a, stored.new_items, "", stored.creator_name);
    judge_after_items(hooks, a.platform, !items.empty());
    if (stored.new_items > 0 || stored.backfilled) request_push(*hooks);
    log()->info("account {}: inserted {} new items", a.id, stored.new_items);
    return stored.new_items;
}

}  // namespace

int64_t fetch_account(int64_t account_id, int limit) { return fetch_account_on(nullptr, account_id, limit); }

namespace {

class RunTracker {
public:
    RunTracker(size_t accounts, std::function<double()> clock) : st_(current_state()), clock_(std::move(clock)) {
        double now = clock_();
        std::lock_guard lk(st_.progress_mu);
        auto& run = st_.run;
        if (!run || run->active == 0) run = RunProgress{0, 0, 0, 0, 0, now, std::nullopt};
        run->active++;
        run->total += accounts;
        run->finished_at.reset();
    }
    ~RunTracker() {
        double now = clock_();
        std::lock_guard lk(st_.progress_mu);
        if (st_.run && --st_.run->active == 0) st_.run->finished_at = now;
    }
    RunTracker(const RunTracker&) = delete;
    RunTracker& operator=(const RunTracker&) = delete;
    void account_done(int64_t result) {
        std::lock_guard lk(st_.progress_mu);
        auto& run = st_.run;
        if (!run) return;
        run->done++;
        if (result < 0) run->failed++;
        else run->new_items += result;
    }

private:
    FetchState::Data& st_;
    std::function<double()> clock_;
};

}  // namespace

std::map<int64_t, int64_t> fetch_all_accounts(int limit_per_account) {
    std::vector<int64_t> ids = store::read([](store::Connection& c) {
        std::vector<int64_t> out;
        auto s = c.prepare("SELECT id FROM accounts WHERE enabled = 1 ORDER BY id");
        while (s.step()) out.push_back(s.int_at(0));
        return out;
    });
    auto hooks = hooks_snapshot();
    int workers = std::max(1, browser::current_fetch_gate().slots());
    RunTracker run(ids.size(), [hooks] { return unix_now(*hooks); });
    std::map<int64_t, int64_t> results;
    std::mutex results_mu;

    // Each fetch worker keeps one storing connection for the run (opened when it starts, closed when it
    // ends). One more idle connection is held for the run as a whole: it holds no lock, and after the
    // workers are gone it checkpoints the log and cuts its file back to nothing, so a run leaves no large
    // log behind even when other connections of the server stay open.
    std::optional<store::Connection> keep_wal;
    try {
        keep_wal.emplace(store::db_file());
    } catch (const std::exception& e) {
        log()->debug("fetch_all_accounts: no idle connection ({}); going on without", e.what());
    }

    auto work = [&](auto&& next_account) {
        std::optional<StoringConnection> kept;
        try {
            kept.emplace(store::db_file());
        } catch (const std::exception& e) {
            log()->warn("fetch_all_accounts: no storing connection for this worker ({}); one per account", e.what());
        }
        for (std::optional<size_t> i = next_account(); i; i = next_account()) {
            int64_t id = ids[*i];
            int64_t r = -1;
            try {
                r = fetch_account_on(kept ? &*kept : nullptr, id, limit_per_account);
            } catch (const std::exception& e) {
                log()->error("fetch_account {} failed: {}", id, e.what());
            } catch (...) {
                log()->error("fetch_account {} failed: {}", id, "unknown error");
            }
            run.account_done(r);
            std::lock_guard lk(results_mu);
            results[id] = r;
        }
    };

    std::atomic<size_t> next{0};
    auto take = [&]() -> std::optional<size_t> {
        size_t i = next++;  // accounts are taken in id order
        return i < ids.size() ? std::optional<size_t>(i) : std::nullopt;
    };
    size_t n = std::min(static_cast<size_t>(workers), ids.size());
    if (n <= 1) {
        work(take);
    } else {
        std::vector<std::thread> pool;
        for (size_t w = 0; w < n; ++w) {
            pool.emplace_back(util::carry_context([&, w] {
                std::string name = "fetch-" + std::to_string(w);
                pthread_setname_np(pthread_self(), name.c_str());
                work(take);
            }));
        }
        for (auto& t : pool) t.join();
    }
    if (keep_wal) {
        try {
            // Waits briefly for a reader still on an old snapshot; the log's size limit and the next
            // run's checkpoints take over when one stays.
            sqlite3_busy_timeout(keep_wal->raw(), 2000);
            keep_wal->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } catch (const std::exception& e) {
            log()->debug("checkpoint after fetching failed: {}", e.what());
        }
    }
    return results;
}

std::vector<FetchLogRecord> get_fetch_logs(size_t limit) {
    auto& st = current_state();
    std::lock_guard lk(st.log_mu);
    std::vector<FetchLogRecord> out;
    for (auto it = st.ring.rbegin(); it != st.ring.rend() && out.size() < limit; ++it) out.push_back(*it);
    return out;
}

ordered_json get_fetch_status() {
    ordered_json in_progress = ordered_json::array();
    {
        double now = unix_now(*hooks_snapshot());
        auto& st = current_state();
        std::lock_guard lk(st.progress_mu);
        std::vector<InProgress> live;
        for (auto it = st.progress.begin(); it != st.progress.end();) {
            if (now - it->second.started_at > IN_PROGRESS_STALE_SECONDS) {
                it = st.progress.erase(it);
            } else {
                live.push_back(it->second);
                ++it;
            }
        }
        std::sort(live.begin(), live.end(), [](const auto& x, const auto& y) { return x.started_at < y.started_at; });
        for (const auto& e : live)
            in_progress.push_back(ordered_json{{"account_id", e.account_id},
                                               {"platform", e.platform},
                                               {"creator_name", e.creator_name},
                                               {"started_at", e.started_at}});
    }
    int max_parallel = 1;
    try {
        max_parallel = std::max(1, browser::current_fetch_gate().slots());
    } catch (...) {
        util::note_ignored_error("fetching/fetch_service: the fetch gate's slot count");
        max_parallel = 1;
    }
    ordered_json recent = ordered_json::array();
    for (const auto& r : get_fetch_logs(30)) recent.push_back(to_json(r));
    ordered_json out;
    out["in_progress"] = in_progress;
    out["in_progress_count"] = in_progress.size();
    out["max_parallel"] = max_parallel;
    out["recent"] = recent;
    return out;
}

ordered_json get_fetch_run_progress() {
    ordered_json out;
    auto& st = current_state();
    std::lock_guard lk(st.progress_mu);
    if (const auto& last = st.run) {
        ordered_json run;
        run["running"] = last->active > 0;
        run["total"] = last->total;
        run["done"] = last->done;
        run["failed"] = last->failed;
        run["new_items"] = last->new_items;
        run["started_at"] = last->started_at;
        run["finished_at"] = last->finished_at ? ordered_json(*last->finished_at) : ordered_json(nullptr);
        out["run"] = std::move(run);
    } else {
        out["run"] = nullptr;
    }
    return out;
}

}  // namespace tarnwicket::fetching
