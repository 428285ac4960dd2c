/*
 * Keeps a list of running browsers, one per platform, and lends them out through handles whose
 * quit and close only refresh the idle time. A request looks the platform up and probes its
 * browser; a live one is returned, a dead one is removed and a new one launched, tracked, shielded
 * and recorded. The idle sweep and the full quit go through PoolAccess to end browsers for real,
 * then untrack their process ids. A pool's state sits in one Data block behind one mutex, and the
 * free functions at the end act on the pool current for the calling thread.
 */
#include "browser/pool.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "browser/hygiene.h"
#include "browser/launch_options.h"
#include "browser/profiles.h"
#include "shell/logging.h"
#include "util/context.h"
#include "util/ignored.h"

namespace tarnwicket::browser {

// The pool's way to the handle's private shield and real quit.
struct PoolAccess {
    static bool shield(const BrowserHandle& h, std::function<void()> q, std::function<void()> c) {
        return h.shield(std::move(q), std::move(c));
    }
    static void real_quit(const BrowserHandle& h) { h.real_quit(); }
};

// last_used is in seconds of the pool's clock. pid is empty when it could not be read; such a
// browser is still pooled, but neither tracked nor shown to the taskbar hook.
struct Record {
    std::string platform;
    BrowserHandle browser;
    double last_used = 0;
    std::optional<pid_t> pid;
};

struct BrowserPool::Data {
    // Recursive, because code that holds the lock may come back into the pool on the same thread:
    // a function run by with_lock can call peek, and a factory may too.
    std::recursive_mutex mu;
    std::vector<Record> records;  // in the order the platforms were first pooled
    std::function<double()> clock;
    std::function<void(pid_t)> taskbar_hook;

    double now() const {
        if (clock) return clock();
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // The pointer leads into the vector, so use it only under the lock and only until a record is
    // added or removed.
    Record* find(const std::string& platform) {
        for (auto& r : records)
            if (r.platform == platform) return &r;
        return nullptr;
    }
    void drop(const std::string& platform) {
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (it->platform == platform) {
                records.erase(it);
                return;
            }
        }
    }
};

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.browser_lifecycle");
    return l;
}

using Data = BrowserPool::Data;

// Probes the browser by asking for its URL. Any exception counts as dead, whatever its cause.
bool is_alive(const BrowserHandle& b) {
    try {
        (void)b.url();
        return true;
    } catch (...) {
        util::note_ignored_error("browser/pool: (void)b.url()");
        return false;
    }
}

// A handed-out handle may outlive its pool (a test's, a server's that went): then its hand-back has
// nothing left to refresh.
void touch(const std::weak_ptr<Data>& pool, const std::string& platform) {
    auto p = pool.lock();
    if (!p) return;
    std::lock_guard lock(p->mu);
    // The lookup is by platform, not by browser: a handle to a replaced browser refreshes its
    // successor's record, and with no record nothing happens.
    if (Record* r = p->find(platform)) r->last_used = p->now();
}

void shield_for_pool(const BrowserHandle& h, const std::shared_ptr<Data>& pool, const std::string& platform) {
    // Held weakly, so that a handle still in a caller's hands does not keep the data of a
    // destroyed pool alive.
    std::weak_ptr<Data> weak = pool;
    PoolAccess::shield(
        h,
        [weak, platform] {
            touch(weak, platform);
            log()->debug("pool: shielded quit for {} (released, not quit)", platform);
        },
        [weak, platform] { touch(weak, platform); });
}

}  // namespace

BrowserHandle launch_platform_browser(const std::string& platform) {
    auto opts = browser::launch_options_for(browser::LaunchSite::platform_factory, platform, false);
    return BrowserHandle(cdp::Browser::launch(opts));
}

BrowserPool::BrowserPool() : data_(std::make_shared<Data>()) {}

BrowserPool::~BrowserPool() {
    try {
        // Guarded because an exception leaving a destructor would end the program.
        quit_all();
    } catch (...) {
        util::note_ignored_error("browser/pool: quitting a pool's browsers as it goes");
    }
}

BrowserHandle BrowserPool::get_or_create(const std::string& platform, const BrowserFactory& factory) {
    Data& p = *data_;
    std::lock_guard lock(p.mu);
    if (Record* r = p.find(platform)) {
        if (is_alive(r->browser)) {
            r->last_used = p.now();
            log()->info("pool: cache HIT for {} (saved chrome cold-start)", platform);
            return r->browser;
        }
        log()->info("pool: {} instance dead, recreating", platform);
        try {
            // The dead browser is still quit for real, to release what may be left of it; a
            // failure here must not block the replacement.
            PoolAccess::real_quit(r->browser);
        } catch (...) {
            util::note_ignored_error("browser/pool: PoolAccess::real_quit(r->browser)");
        }
        if (r->pid) untrack_chrome_spawn(*r->pid);
        // Erases the record r points to, so r must not be used after this. If the launch below
        // then throws, the platform simply has no record and the next call starts afresh.
        p.drop(platform);
    }

    log()->info("pool: cache MISS for {}, starting new chrome", platform);
    // Timed on the steady clock, since the pool's own clock can be replaced and the wall clock can
    // be set back.
    const auto started = std::chrono::steady_clock::now();
    BrowserHandle b = factory ? factory() : launch_platform_browser(platform);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A factory may return an empty handle without throwing; it is turned away before anything is
    // tracked or recorded.
    if (!b) throw std::runtime_error("the launch recipe for " + platform + " gave no browser");

    std::optional<pid_t> pid;
    try {
        pid = b.pid();
    } catch (...) {
        util::note_ignored_error("browser/pool: pid = b.pid()");
    }
    if (pid) track_chrome_spawn(*pid);
    move_window_offscreen(b);
    if (pid && p.taskbar_hook) {
        try {
            p.taskbar_hook(*pid);
        } catch (...) {
            util::note_ignored_error("browser/pool: p.taskbar_hook(*pid)");
        }
    }
    // The shield goes on before the handle is copied into the record and returned, so both copies
    // are made from a shielded one.
    shield_for_pool(b, data_, platform);
    p.records.push_back(Record{platform, b, p.now(), pid});
    log()->info("pool: {} chrome ready ({:.1f}s cold-start)", platform, took);
    return b;
}

std::optional<BrowserHandle> BrowserPool::peek(const std::string& platform) {
    std::lock_guard lock(data_->mu);
    Record* r = data_->find(platform);
    // A dead browser gives nothing but keeps its record; get_or_create replaces it, or the idle
    // sweep removes it in time.
    if (r && is_alive(r->browser)) return r->browser;
    return std::nullopt;
}

void move_window_offscreen(const BrowserHandle& browser) {
    bool on = false;
    // A switch that cannot be read counts as off, and the window stays where it is.
    try {
        on = browser::offscreen_browser_enabled();
    } catch (...) {
        util::note_ignored_error("browser/pool: on = browser::offscreen_browser_enabled()");
        on = false;
    }
    if (!on) return;
    try {
        browser.restore_window();
    } catch (...) {
        util::note_ignored_error("browser/pool: browser.restore_window()");
    }
    // The move is tried even when the restore failed.
    try {
        browser.move_window(-32000, -32000);
    } catch (const std::exception& e) {
        log()->debug("move_window_offscreen failed: {}", e.what());
    }
}

int BrowserPool::quit_idle() {
    Data& p = *data_;
    std::lock_guard lock(p.mu);
    // Read once, so every record in this pass is measured against the same moment.
    const double t = p.now();
    int quit = 0;
    std::vector<Record> keep;
    for (auto& r : p.records) {
        const double idle = t - r.last_used;
        // Strictly more than the limit: with last_used at 1000, a browser is kept at 1600 (idle
        // 600) and quit at 1600.5. A clock set back gives a negative idle time, which also keeps
        // it.
        if (!(idle > IDLE_TIMEOUT_SEC)) {
            keep.push_back(r);
            continue;
        }
        try {
            PoolAccess::real_quit(r.browser);
        } catch (const std::exception& e) {
            log()->debug("idle quit error for {}: {}", r.platform, e.what());
        }
        // Reached after a failed quit too: the browser is then still untracked, counted and left
        // out of the new list, unlike in quit_all, which counts only the quits that did not throw.
        if (r.pid) untrack_chrome_spawn(*r.pid);
        ++quit;
        log()->info("pool: quit idle {} (idle {}s > {}s)", r.platform, static_cast<long long>(idle), IDLE_TIMEOUT_SEC);
    }
    p.records = std::move(keep);
    return quit;
}

int BrowserPool::quit_all() {
    Data& p = *data_;
    std::lock_guard lock(p.mu);
    // The records are taken out before the first quit, so a failure on the way leaves the pool
    // empty, and a second call finds nothing to quit and returns 0.
    std::vector<Record> all = std::move(p.records);
    p.records.clear();
    int quit = 0;
    for (auto& r : all) {
        try {
            PoolAccess::real_quit(r.browser);
            ++quit;
        } catch (...) {
            util::note_ignored_error("browser/pool: PoolAccess::real_quit(r.browser)");
        }
        if (r.pid) untrack_chrome_spawn(*r.pid);
    }
    if (quit > 0) log()->info("pool: quit {} pooled browsers on shutdown", quit);
    return quit;
}

// Probes each browser while holding the lock, so launches wait until the answer is ready. Idle
// times are cut to whole seconds (59.9 gives 59), and an unknown process id becomes null.
nlohmann::ordered_json BrowserPool::stats() {
    Data& p = *data_;
    std::lock_guard lock(p.mu);
    const double t = p.now();
    nlohmann::ordered_json instances = nlohmann::ordered_json::array();
    for (const auto& r : p.records) {
        nlohmann::ordered_json one;
        one["platform"] = r.platform;
        one["idle_seconds"] = static_cast<long long>(t - r.last_used);
        one["pid"] = r.pid ? nlohmann::ordered_json(*r.pid) : nlohmann::ordered_json(nullptr);
        one["alive"] = is_alive(r.browser);
        instances.push_back(std::move(one));
    }
    nlohmann::ordered_json out;
    out["platforms_active"] = p.records.size();
    out["instances"] = std::move(instances);
    return out;
}

void BrowserPool::with_lock(const std::function<void()>& fn) {
    std::lock_guard lock(data_->mu);
    fn();
}

void BrowserPool::set_clock(std::function<double()> clock) {
    // Stamps already in the records are not converted, so idle times mix both clocks until each
    // record is touched again.
    std::lock_guard lock(data_->mu);
    data_->clock = std::move(clock);
}

void BrowserPool::set_taskbar_hide_hook(std::function<void(pid_t)> hook) {
    std::lock_guard lock(data_->mu);
    data_->taskbar_hook = std::move(hook);
}

void BrowserPool::hide_taskbar_button(pid_t pid) {
    // The hook is copied under the lock and called after that lock is released, so a slow hook
    // does not by itself hold up the pool, and replacing it meanwhile does no harm to this call.
    std::function<void(pid_t)> hook;
    {
        std::lock_guard lock(data_->mu);
        hook = data_->taskbar_hook;
    }
    if (!hook) return;
    try {
        hook(pid);
    } catch (...) {
        util::note_ignored_error("browser/pool: taskbar hook for a browser outside the pool");
    }
}

BrowserPool& current_browser_pool() {
    if (BrowserPool* bound = util::bound_to_thread<BrowserPool>()) return *bound;
    static BrowserPool* process_pool = new BrowserPool;  // never destroyed: the exit hook quits its browsers
    return *process_pool;
}

// The pool is looked up anew at each call, so threads bound to different pools can get different
// browsers for the same platform.
BrowserHandle get_or_create_browser(const std::string& platform, const BrowserFactory& factory) {
    return current_browser_pool().get_or_create(platform, factory);
}
std::optional<BrowserHandle> peek_pooled_browser(const std::string& platform) {
    return current_browser_pool().peek(platform);
}
int quit_idle_browsers() { return current_browser_pool().quit_idle(); }
int quit_all_pooled() { return current_browser_pool().quit_all(); }
nlohmann::ordered_json get_pool_stats() { return current_browser_pool().stats(); }
void set_taskbar_hide_hook(std::function<void(pid_t)> hook) {
    current_browser_pool().set_taskbar_hide_hook(std::move(hook));
}
void hide_taskbar_button(pid_t pid) { current_browser_pool().hide_taskbar_button(pid); }
void with_pool_lock(const std::function<void()>& fn) { current_browser_pool().with_lock(fn); }

}  // namespace tarnwicket::browser
