/*
 * Runs browsers on throwaway profiles and reads the cookies to seed them with.
 * platform_profile_cookies works under the pool lock: it asks the pooled browser first and
 * otherwise opens a short headless browser on the profile directory. PrivateBrowser::launch points
 * a site's options at a temporary directory, starts the browser, tracks its process id and stores
 * the cookies its caller hands in. Quitting happens once, by call or by destructor, and ends the
 * browser before its directory is deleted.
 */
#include "browser/private_browser.h"

#include <exception>
#include <system_error>

#include "browser/hygiene.h"
#include "browser/pool.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "util/files.h"
#include "util/ignored.h"

namespace tarnwicket::browser {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.private_browser");
    return l;
}

// The error-code forms do not throw: a path that is missing, is no directory or cannot be opened
// counts as having no content.
bool has_content(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

std::optional<pid_t> pid_of(const cdp::Browser& b) {
    try {
        return b.pid();
    } catch (...) {
        util::note_ignored_error("browser/private_browser: reading the process id");
        return std::nullopt;
    }
}

// Reads every cookie of a short browser on the profile and quits it, its process tracked meanwhile.
std::optional<std::vector<cdp::Cookie>> cookies_from_profile(const std::string& platform, const fs::path& profile,
                                                             LaunchSite site) {
    auto opts = launch_options_for(site, platform, /*headless=*/true);
    // Replaces whatever profile directory the options came with by the one the caller named.
    opts.user_data_dir = profile.string();
    std::shared_ptr<cdp::Browser> b;
    try {
        b = cdp::Browser::launch(opts);
    } catch (const std::exception& e) {
        log()->warn("could not open the {} profile to read its cookies: {}", platform, e.what());
        return std::nullopt;
    }
    const auto pid = pid_of(*b);
    if (pid) track_chrome_spawn(*pid);
    std::optional<std::vector<cdp::Cookie>> out;
    try {
        out = b->cookies(cdp::CookieScope::browser);
    } catch (const std::exception& e) {
        log()->warn("reading the {} profile's cookies failed: {}", platform, e.what());
    }
    // Also reached when the read above failed, as its exception is caught and out stays empty. The
    // quit comes before the pool lock is released, so the next pooled launch does not meet this
    // browser on the profile.
    b->quit();
    if (pid) untrack_chrome_spawn(*pid);
    return out;
}

}  // namespace

std::optional<std::vector<cdp::Cookie>> platform_profile_cookies(const std::string& platform, const fs::path& profile,
                                                                 LaunchSite site) {
    std::optional<std::vector<cdp::Cookie>> out;
    // One hold of the lock covers the look, the read and the short browser, so no pooled launch
    // can slip in between. The peek inside takes the same lock again, which the recursive mutex
    // allows.
    with_pool_lock([&] {
        if (auto pooled = peek_pooled_browser(platform)) {
            try {
                out = pooled->page().cookies(cdp::CookieScope::browser);
                log()->info("{}: {} cookies from the pooled browser", platform, out->size());
                // Leaves only the lambda; the function still returns out below.
                return;
            } catch (const std::exception& e) {
                // It died between the look and the read: the profile is free now.
                log()->info("{}: the pooled browser gave no cookies ({}); reading the profile", platform, e.what());
            }
        }
        // Checked before launching, because Chromium would fill a missing or empty directory with
        // a new profile.
        if (!has_content(profile)) {
            log()->info("{}: no profile at {}; going on without its cookies", platform, profile.string());
            return;
        }
        out = cookies_from_profile(platform, profile, site);
        if (out) log()->info("{}: {} cookies from the profile", platform, out->size());
    });
    return out;
}

std::unique_ptr<PrivateBrowser> PrivateBrowser::launch(const std::string& platform, LaunchSite site,
                                                       const std::vector<cdp::Cookie>& cookies) {
    // Written with new because the constructor is private and make_unique cannot reach it.
    std::unique_ptr<PrivateBrowser> pb(new PrivateBrowser);
    pb->profile_ = std::make_unique<util::TempDir>(shell::temp_root(), PRIVATE_PROFILE_PREFIX);
    auto opts = launch_options_for(site, platform, /*headless=*/false);
    // Set before the launch, since the platform's own profile may be held by its pooled browser.
    opts.user_data_dir = pb->profile_->path().string();
    // The platform's disk cache may be in use by its pooled browser; this one keeps its own.
    for (auto& a : opts.arguments)
        if (a.rfind("--disk-cache-dir=", 0) == 0) a = "--disk-cache-dir=" + (pb->profile_->path() / "cache").string();
    pb->browser_ = cdp::Browser::launch(opts);  // on a throw the TempDir goes with pb
    pb->pid_ = pid_of(*pb->browser_);
    if (pb->pid_) {
        track_chrome_spawn(*pb->pid_);
        // This browser does not pass through get_or_create, where pooled ones meet the hook, so
        // the hook is asked for here.
        hide_taskbar_button(*pb->pid_);
    }
    if (!cookies.empty()) {
        try {
            pb->browser_->set_cookies(cookies);
        } catch (const std::exception&) {
            // One cookie the browser will not take refuses the whole batch: put them in one by one.
            size_t refused = 0;
            // With three cookies of which the second is refused, the batch throws, this loop
            // stores the first and third, and the warning reports one refusal.
            for (const auto& c : cookies) {
                try {
                    pb->browser_->set_cookies({c});
                } catch (const std::exception& e) {
                    ++refused;
                    log()->debug("{}: cookie {} refused: {}", platform, c.name, e.what());
                }
            }
            if (refused) log()->warn("{}: the private browser refused {} of the profile's cookies", platform, refused);
        }
    }
    return pb;
}

PrivateBrowser::~PrivateBrowser() { quit(); }

// Call it only before quit, which releases the directory object this path belongs to.
const fs::path& PrivateBrowser::profile() const { return profile_->path(); }

// browser_ stays set after the quit, so later page calls still reach an object that can report the
// browser gone. It is null here only when the launch threw, and then just the profile is left to
// delete.
void PrivateBrowser::quit() noexcept {
    if (quit_) return;
    // Set before the work starts, so the destructor after an explicit quit does nothing.
    quit_ = true;
    if (browser_) {
        try {
            browser_->quit();
        } catch (...) {
            util::note_ignored_error("browser/private_browser: quit");
        }
    }
    // Right after the quit, so the shutdown clean-up never acts on an id the system may reuse.
    if (pid_) untrack_chrome_spawn(*pid_);
    // Last, because the browser has files open in this directory until it has quit.
    profile_.reset();
}

}  // namespace tarnwicket::browser
