#pragma once
// Fixture sites for the login tests: one loopback server per host role (a platform's web host, its
// passport host, its message host...), reached through TARNWICKET_HOST_MAP, plus the two things every
// login test needs besides: a visible display (Xvfb when none exists) and a profile a real Chromium
// logged in to.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/page_server.h"
#include "support/test_env.h"
#include "util/process.h"

namespace tarnwicket::testing {

class LoginSites {
public:
    explicit LoginSites(const std::vector<std::string>& roles);
    PageServer& site(const std::string& role);
    // {"role": "http://127.0.0.1:<port>", ...}
    std::string host_map_json() const;
    // TARNWICKET_HOST_MAP, the no-outside browser arguments and Debian's Chromium as the browser.
    void apply(EnvGuard& env) const;

private:
    std::map<std::string, std::unique_ptr<PageServer>> sites_;
};

// Makes sure a display exists for headed browsers: when DISPLAY is unset, starts Xvfb on a free display
// number and sets DISPLAY for the object's life; the server is killed when it goes.
class VisibleDisplay {
public:
    VisibleDisplay();
    ~VisibleDisplay();
    VisibleDisplay(const VisibleDisplay&) = delete;
    VisibleDisplay& operator=(const VisibleDisplay&) = delete;
    bool ok() const { return ok_; }

private:
    EnvGuard env_;
    std::optional<util::ChildProcess> xvfb_;
    bool ok_ = false;
};

// A real headless Chromium on `profile_dir` opens `url` (a fixture page whose answer sets the cookies)
// and is closed cleanly, so that the profile's cookie store is written to disk. Throws on failure.
void make_logged_in_profile(const std::filesystem::path& profile_dir, const std::string& url);

// The cookie store file a Chromium profile holds (Default/Network/Cookies or Default/Cookies).
std::optional<std::filesystem::path> cookie_store_of(const std::filesystem::path& profile_dir);

}  // namespace tarnwicket::testing
