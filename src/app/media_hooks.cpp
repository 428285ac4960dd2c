/*
 * Connects the media and article code to the browser, platform and cloud code by handing over
 * callbacks, so those layers need not call each other directly. One installer registers a duration
 * probe, a cookie reader, a capture function with its list of platforms, and a bundle of
 * transcript calls to the cloud. The lambdas capture nothing and look up what they need when
 * called, so they stay valid after the installer returns. The cookie reader is the one callback
 * with logic of its own: it opens a browser, copies the cookies out and gives the browser back.
 */
#include "app/media_hooks.h"

#include <exception>

#include "browser/handle.h"
#include "cloud/ingest.h"
#include "cloud/push.h"
#include "fetchers/article.h"
#include "login/platform_browser.h"
#include "media/audio.h"
#include "media/duration_probe.h"
#include "media/pipeline.h"
#include "platforms/registry.h"
#include "shell/logging.h"
#include "util/ignored.h"

namespace tarnwicket::app {

namespace {

// The platform's browser with a visible window (its pooled one where there is a pool); every cookie
// of every domain; the browser quit (a pooled one only goes back to its pool).
std::optional<std::vector<cdp::Cookie>> read_platform_browser_cookies(const std::string& platform) {
    static auto log = shell::get_logger("app.audio");
    browser::BrowserHandle b;
    try {
        // A failure here leaves b empty, so a throw and an empty handle both end at the check
        // below and give the same nullopt.
        b = login::module_create_browser(login::platform_module(platform), /*headless=*/false, /*use_pool=*/true);
    } catch (const std::exception& e) {
        log->debug("browser for {} cookies: {}", platform, e.what());
    }
    if (!b) {
        log->warn("could not launch browser for cookie extraction");
        return std::nullopt;
    }
    std::vector<cdp::Cookie> cookies;
    try {
        cookies = b->cookies(cdp::CookieScope::browser);
    } catch (const std::exception& e) {
        log->warn("cookie extraction failed: {}", e.what());
        // The browser is given back on this path too. The inner try keeps a failing quit from
        // replacing the nullopt that the caller expects.
        try {
            b.quit();
        } catch (const std::exception&) {
            util::note_ignored_error("app/media_hooks: closing the browser after a failed cookie read");
        }
        return std::nullopt;
    }
    try {
        // The cookies are already copied, so a failed quit is only noted and the read still
        // succeeds. An empty vector therefore means a browser without cookies, while nullopt means
        // that the read failed.
        b.quit();
    } catch (const std::exception&) {
        util::note_ignored_error("app/media_hooks: closing the cookie browser");
    }
    return cookies;
}

}  // namespace

void install_media_hooks() {
    fetchers::set_remote_duration_probe({[] { return media::is_available(); },
                                         [](const fetchers::Article& a, const std::string& platform) {
                                             return media::probe_duration_from_article(a, platform);
                                         }});
    media::set_browser_cookie_reader(read_platform_browser_cookies);
    // The list is built with the same test that the function below makes, so the platforms
    // announced as capturable are those whose capture is set.
    std::vector<std::string> capture_platforms;
    for (const auto* d : platforms::all_platforms())
        if (d->capture) capture_platforms.push_back(d->id);
    media::set_capture_function(
        [](const std::string& platform, const std::string& url, const std::string& id, const std::filesystem::path& dir)
            -> std::optional<std::filesystem::path> {
            const auto* d = platforms::find_platform(platform);
            // An unknown platform, or one without a capture function, gives nullopt instead of a
            // call through an empty function.
            if (!d || !d->capture) return std::nullopt;
            return d->capture(url, id, dir);
        },
        std::move(capture_platforms));
    media::TranscriptCloud cloud;
    cloud.check_transcript = [](const std::string& platform, const std::string& uid, const std::string& external_id) {
        return cloud::check_transcript(platform, uid, external_id);
    };
    cloud.upload_audio = [](const media::AudioUpload& u) {
        // The struct is unpacked into positional arguments here, so a change to their order in the
        // cloud call must be matched in this line.
        return cloud::upload_audio(u.audio, u.platform, u.platform_item_id, u.video_url, u.title, u.duration_sec);
    };
    cloud.poll_result = [](const std::string& platform, const std::string& uid, const std::string& external_id) {
        return cloud::poll_result(platform, uid, external_id);
    };
    cloud.contribute_verify = [](const std::string& platform, const std::string& external_id,
                                 const std::filesystem::path& sample, const std::string& text) {
        return cloud::contribute_verify(platform, external_id, sample, text);
    };
    cloud.push_pending_to_cloud = [](int batch) { return nlohmann::json(cloud::push_pending_to_cloud(batch)); };
    media::set_transcript_cloud(std::move(cloud));
}

}  // namespace tarnwicket::app
