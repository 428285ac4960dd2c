#include "support/login_sites.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "cdp/browser.h"
#include "shell/hosts.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

LoginSites::LoginSites(const std::vector<std::string>& roles) {
    for (const auto& r : roles) sites_[r] = std::make_unique<PageServer>();
}

PageServer& LoginSites::site(const std::string& role) {
    auto it = sites_.find(role);
    if (it == sites_.end()) throw std::out_of_range("no fixture site for role " + role);
    return *it->second;
}

std::string LoginSites::host_map_json() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [role, s] : sites_) j[role] = "http://127.0.0.1:" + std::to_string(s->port());
    return j.dump();
}

void LoginSites::apply(EnvGuard& env) const {
    env.set("TARNWICKET_HOST_MAP", host_map_json());
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS);
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    shell::load_host_map();
}

VisibleDisplay::VisibleDisplay() {
    const char* d = std::getenv("DISPLAY");
    if (d && *d) {
        ok_ = true;
        return;
    }
    for (int n = 90 + (::getpid() % 50); n < 400; ++n) {
        const fs::path sock = "/tmp/.X11-unix/X" + std::to_string(n);
        const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
        // Xvfb writes its lock through this file first; one left behind (a full disk) makes it wait
        // for the number instead of failing, so such a number is passed over too.
        const fs::path temp_lock = "/tmp/.tX" + std::to_string(n) + "-lock";
        std::error_code ec;
        if (fs::exists(sock, ec) || fs::exists(lock, ec) || fs::exists(temp_lock, ec)) continue;
        try {
            xvfb_.emplace(util::ChildProcess::spawn(
                {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}));
        } catch (const std::exception&) {
            return;
        }
        // A loaded machine can take seconds to bring Xvfb up; while it runs, it is given the time.
        // Two test processes may start a server on the same free number at once: the socket then
        // appears while both still run, and only the lock file says which one holds the display (it
        // is written before the socket). The loser must not take the winner's display, which goes
        // away when the winner's test ends, taking this test's browsers with it.
        const std::string own_pid = std::to_string(xvfb_->pid());
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < deadline;) {
            if (fs::exists(sock, ec)) {
                const auto holder = util::read_file(lock);
                if (holder && util::trim(*holder) == own_pid) {
                    env_.set("DISPLAY", ":" + std::to_string(n));
                    ok_ = true;
                    return;
                }
                if (holder && !util::trim(*holder).empty()) break;  // another server holds it
            }
            if (!xvfb_->running()) break;  // lost a race for this number: try the next
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        xvfb_.reset();
    }
}

VisibleDisplay::~VisibleDisplay() {
    if (xvfb_) {
        xvfb_->kill_group(15);
        xvfb_->wait_for(std::chrono::seconds(5));
    }
}

void make_logged_in_profile(const fs::path& profile_dir, const std::string& url) {
    fs::create_directories(profile_dir);
    EnvGuard env;
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS);
    cdp::LaunchOptions o;
    o.executable = "/usr/bin/chromium";
    o.headless = true;
    o.user_data_dir = profile_dir.string();
    auto b = cdp::Browser::launch(o);
    b->open(url);
    if (b->cookies(cdp::CookieScope::browser).empty()) throw std::runtime_error("the page set no cookies: " + url);
    b->quit();  // Browser.close: the clean close that writes the cookie store
    if (!cookie_store_of(profile_dir)) throw std::runtime_error("no cookie store written in " + profile_dir.string());
}

std::optional<fs::path> cookie_store_of(const fs::path& profile_dir) {
    std::error_code ec;
    for (const fs::path& p : {profile_dir / "Default" / "Network" / "Cookies", profile_dir / "Default" / "Cookies"})
        if (fs::is_regular_file(p, ec)) return p;
    return std::nullopt;
}

}  // namespace tarnwicket::testing
