/*
 * Ties the shared login, profile and browser layers to Bilibili: most functions pass the
 * platform's module record or its id to a generic routine and add nothing of their own. The video
 * download is the exception. It checks the id, exports cookies from a live browser into a
 * temporary file, runs yt-dlp with them and then removes that file. A failure in those steps is
 * logged and comes back as an empty optional.
 */
#include "platforms/bilibili/browser.h"

#include <iostream>

#include "shell/logging.h"
#include "shell/hosts.h"
#include "util/text.h"

#include "login/cli_login.h"
#include "media/media_extractor.h"
#include "browser/cookie_export.h"
#include "login/platform_browser.h"
#include "browser/profiles.h"

namespace tarnwicket::platforms::bilibili {

namespace {
const login::PlatformModule& mod() { return login::platform_module("bilibili"); }

shell::Logger log() {
    static auto l = shell::get_logger("app.bilibili_scraper");
    return l;
}

// Long enough for a large video at the rate limit below; the extractor is killed past it.
constexpr auto DOWNLOAD_TIME_LIMIT = std::chrono::hours(3);
}  // namespace

std::filesystem::path BILIBILI_PROFILE_DIR() { return login::module_profile_dir(mod()); }

std::filesystem::path VIDEO_DOWNLOAD_DIR() { return browser::media_download_dir("bilibili"); }

std::pair<bool, std::string> check_bilibili_ready() { return login::module_check_ready(mod()); }

browser::BrowserHandle create_bilibili_browser(bool headless, bool use_pool) {
    return login::module_create_browser(mod(), headless, use_pool);
}

bool verify_bilibili_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return login::module_verify_login(mod(), browser, notify_on_failure);
}

// The flow is bound to the process's standard input and output, so prompts and answers pass
// through the console the program was started from.
bool do_bilibili_login(int wait_seconds) { return login::run_cli_login("bilibili", std::cin, std::cout, wait_seconds); }

std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser) {
    // Without the browser layer there is nothing to export from; the download then goes ahead
    // without a login.
    if (!login::browser_layer_available()) return std::nullopt;
    return browser::browser_cookies_to_netscape_file(browser, browser::default_cookie_domain("bilibili.web"),
                                                      browser::BILIBILI_COOKIE_PREFIX);
}

std::optional<std::filesystem::path> download_video(const std::string& bvid, std::optional<std::filesystem::path> output_dir,
                                                    const browser::BrowserHandle* browser) {
    namespace fs = std::filesystem;
    const std::string extractor = media::media_extractor_path();
    // Leaving here is harmless to the clean-up at the end, because no cookie file exists yet.
    if (extractor.empty()) {
        log()->warn("yt-dlp is not installed; cannot download video {}", bvid);
        return std::nullopt;
    }
    // Declared outside the try block so that the clean-up after the handler can still see the
    // cookie file.
    std::optional<fs::path> cookie_file;
    std::optional<fs::path> result;
    try {
        // The id becomes a file name: anything but an id's characters would let it leave the directory.
        if (bvid.empty() || bvid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
                                std::string::npos)
            throw std::invalid_argument("not a video id: " + bvid);
        // Reached only by an id that passed the check above: "../x" fails on its first dot, is
        // logged as a failed download, and no directory is created for it.
        fs::path dir = output_dir ? *output_dir : VIDEO_DOWNLOAD_DIR();
        fs::create_directories(dir);
        // The rates are bytes per second: 3145728 is 3 * 1024 * 1024, or 3 MiB/s, which over the
        // three-hour limit allows about 31 GiB. The throttled rate is 1 MiB/s, the speed below
        // which yt-dlp assumes the server is slowing it down. The extractor fills in %(ext)s
        // itself.
        std::vector<std::string> options = {"--format", "bestvideo+bestaudio/best",
                                            "--merge-output-format", "mp4",
                                            "--quiet", "--no-warnings", "--no-progress",
                                            "--retries", "10",
                                            "--fragment-retries", "10",
                                            "--file-access-retries", "5",
                                            "--extractor-retries", "3",
                                            "--limit-rate", "3145728",
                                            "--throttled-rate", "1048576",
                                            "--sleep-interval", "1",
                                            "--max-sleep-interval", "3",
                                            "--sleep-requests", "1",
                                            "--no-playlist",
                                            "--output", (dir / (bvid + ".%(ext)s")).string()};
        // Two tests in one: the pointer may be null, and the handle it points to may be empty.
        if (browser && *browser) {
            cookie_file = browser_cookies_to_netscape_file(*browser);
            if (cookie_file) {
                log()->info("Using cookie file: {}", cookie_file->string());
                options.insert(options.end(), {"--cookies", cookie_file->string()});
            }
        }
        // The extractor reads the cookie file while it runs, so the file must stay in place until
        // this call is over.
        const fs::path file = media::run_media_extractor(extractor, options, shell::host_url("bilibili.web", "/video/" + bvid),
                                                  DOWNLOAD_TIME_LIMIT);
        log()->info("Downloaded video: {}", file.string());
        result = file;
    } catch (const std::exception& e) {
        log()->error("Failed to download video {}: {}", bvid, e.what());
        result.reset();
    }
    // The file holds the login session, so it is removed after success and failure alike. The
    // error_code form keeps a failed removal from throwing away a finished download.
    if (cookie_file) {
        std::error_code ec;
        fs::remove(*cookie_file, ec);
    }
    return result;
}

}  // namespace tarnwicket::platforms::bilibili
