#pragma once
// A browser that belongs to one call alone, for work that must own its network listener, must not leave
// a pooled browser on a page of its choosing, and must really quit when done (media capture).
//
// Chromium refuses a second browser on a profile another one holds: it hands the request to the running
// browser and exits. The platform's pooled browser may hold the platform's profile at any moment, so a
// private browser never runs on it: it gets a new profile of its own under the temp root, seeded with
// the platform profile's cookies, and that profile is deleted when the browser goes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "browser/launch_options.h"
#include "cdp/browser.h"

namespace tarnwicket::util {
class TempDir;
}

namespace tarnwicket::browser {

// The temporary profiles' name prefix (in the temp root).
inline constexpr const char* PRIVATE_PROFILE_PREFIX = "tarnwicket_private_profile_";

// Every cookie of a platform's profile: read from the platform's pooled browser when one is alive,
// otherwise from a short headless browser on `profile` itself (started and quit under the pool lock, so
// no pooled launch races it for the profile). Nothing when the profile does not exist or is empty, when
// another browser holds it, or when the cookies cannot be read (logged).
std::optional<std::vector<cdp::Cookie>> platform_profile_cookies(const std::string& platform,
                                                                 const std::filesystem::path& profile,
                                                                 LaunchSite site);

class PrivateBrowser {
public:
    // Starts a browser with the options of `site` for `platform`, but on a new profile under the temp
    // root with its disk cache inside that profile; its process id is tracked and the taskbar hook is
    // asked to hide its button (errors there ignored); then `cookies` are stored in it (a refusal is
    // logged and the browser is kept). Throws what the launch throws, with the profile already gone.
    static std::unique_ptr<PrivateBrowser> launch(const std::string& platform, LaunchSite site,
                                                  const std::vector<cdp::Cookie>& cookies);
    ~PrivateBrowser();
    PrivateBrowser(const PrivateBrowser&) = delete;
    PrivateBrowser& operator=(const PrivateBrowser&) = delete;

    // The browser's page operations; they fail with BrowserGone once quit.
    const cdp::Browser& operator*() const { return *browser_; }
    const cdp::Browser* operator->() const { return browser_.get(); }
    std::optional<pid_t> pid() const { return pid_; }
    const std::filesystem::path& profile() const;

    // Really quits the browser, removes its process id from tracking and deletes its profile.
    // Idempotent; never throws. Also done when the object goes.
    void quit() noexcept;

private:
    PrivateBrowser() = default;
    std::unique_ptr<util::TempDir> profile_;
    std::shared_ptr<cdp::Browser> browser_;
    std::optional<pid_t> pid_;
    bool quit_ = false;
};

}  // namespace tarnwicket::browser
