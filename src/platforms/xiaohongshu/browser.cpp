/*
 * Binds the shared login and browser helpers to one platform, whose module is looked up by a fixed
 * key, and saves a note's picture or video to disk. The login, readiness and browser functions are
 * thin forwards that keep no state here. The download function does the real work: it checks the
 * note id, tries the external extractor for videos, and otherwise streams the body over HTTP into
 * a temporary file that is renamed when complete. Failures there are logged and come back as an
 * empty optional.
 */
#include "platforms/xiaohongshu/browser.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "net/chrome_client.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

#include "login/cli_login.h"
#include "media/media_extractor.h"
#include "browser/cookie_export.h"
#include "login/platform_browser.h"
#include "browser/profiles.h"

namespace tarnwicket::platforms::xiaohongshu {

namespace {
const login::PlatformModule& mod() { return login::platform_module("xiaohongshu"); }

// The static local creates the logger on the first call; later calls reuse it.
shell::Logger log() {
    static auto l = shell::get_logger("app.xiaohongshu_scraper");
    return l;
}

// Both download routes send this same agent, the extractor through a header argument and the
// direct request through its own header list.
constexpr const char* DOWNLOAD_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
constexpr size_t WRITE_CHUNK = 8192;
// A direct download must connect within a minute; once it flows, a picture gets a minute and a video
// as long as the media extractor would be given, since a long video takes longer than a minute.
constexpr auto DIRECT_CONNECT_TIMEOUT = std::chrono::seconds(60);
constexpr auto DIRECT_IMAGE_TIMEOUT = std::chrono::seconds(60);
constexpr auto DIRECT_VIDEO_TIMEOUT = std::chrono::hours(1);

// A whitelist for one path component. "64ab_1" passes; "a/b" and "a b" fail on a character, while
// "." and ".." need their own test because dots are allowed. An id like "a..b" is accepted, since
// without a separator it cannot change directory.
bool safe_file_stem(const std::string& s) {
    return !s.empty() && s != "." && s != ".." &&
           s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") == std::string::npos;
}

// The id must already have passed safe_file_stem: it becomes part of an output template, where a
// "%" would be read as a field. The extractor fills in the extension, so the result need not end
// in .mp4 and callers should use the returned path. At the 2097152 bytes per second limit (2 MiB),
// an hour covers about 7 GiB.
std::filesystem::path extractor_video(const std::string& extractor, const std::string& url, const std::string& note_id,
                                      const std::filesystem::path& dir) {
    return media::run_media_extractor(extractor,
                               {"--format", "best",
                                "--quiet", "--no-warnings", "--no-progress",
                                "--retries", "10",
                                "--fragment-retries", "10",
                                "--file-access-retries", "5",
                                "--extractor-retries", "3",
                                "--limit-rate", "2097152",
                                "--throttled-rate", "512000",
                                "--sleep-interval", "1",
                                "--max-sleep-interval", "3",
                                "--sleep-requests", "1",
                                "--add-header", std::string("User-Agent:") + DOWNLOAD_USER_AGENT,
                                "--add-header", "Referer:" + shell::host_url("xiaohongshu.web", "/"),
                                "--output", (dir / (note_id + ".%(ext)s")).string()},
                               url, std::chrono::hours(1));
}
}  // namespace

std::filesystem::path XHS_PROFILE_DIR() { return login::module_profile_dir(mod()); }

std::filesystem::path MEDIA_DOWNLOAD_DIR() { return browser::media_download_dir("xiaohongshu"); }

std::pair<bool, std::string> check_xhs_ready() { return login::module_check_ready(mod()); }

browser::BrowserHandle create_xhs_browser(bool headless, bool use_pool) {
    return login::module_create_browser(mod(), headless, use_pool);
}

bool verify_xhs_login(const browser::BrowserHandle& browser, bool notify_on_failure) {
    return login::module_verify_login(mod(), browser, notify_on_failure);
}

// Tied to the process's standard input and output, so it belongs in console runs.
bool do_xhs_login(int wait_seconds) { return login::run_cli_login("xiaohongshu", std::cin, std::cout, wait_seconds); }

std::optional<std::filesystem::path> browser_cookies_to_netscape_file(const browser::BrowserHandle& browser,
                                                                      const std::string& default_domain) {
    return browser::browser_cookies_to_netscape_file(browser, default_domain, browser::COOKIE_FILE_PREFIX);
}

// Without output_dir the file goes to the platform's media folder. The caller sees only a path or
// nothing; the reason for a failure is in the log.
std::optional<std::filesystem::path> download_media(const std::string& url, const std::string& note_id,
                                                    const std::string& media_type,
                                                    std::optional<std::filesystem::path> output_dir) {
    namespace fs = std::filesystem;
    // Declared outside the first try block because the streaming part below builds on it.
    fs::path target;
    try {
        // The note id names the file: anything but an id's characters would let it leave the directory.
        if (!safe_file_stem(note_id)) throw std::invalid_argument("not a note id: " + note_id);
        const fs::path dir = output_dir ? *output_dir : MEDIA_DOWNLOAD_DIR();
        fs::create_directories(dir);
        if (media_type == "video") {
            const std::string extractor = media::media_extractor_path();
            if (extractor.empty()) {
                log()->warn("yt-dlp is not installed; falling back to a direct download");
            } else {
                // This inner try keeps an extractor failure from reaching the outer catch, which
                // would give up instead of going on to the direct download.
                try {
                    auto file = extractor_video(extractor, url, note_id, dir);
                    log()->info("Downloaded video: {}", file.filename().string());
                    return file;
                } catch (const std::exception& e) {
                    log()->error("yt-dlp download failed: {}", e.what());
                    log()->info("Falling back to direct download...");
                }
            }
        }
        // Anything other than "image" is stored as mp4: id "abc123" gives abc123.jpg for a picture
        // and abc123.mp4 otherwise.
        const std::string ext = media_type == "image" ? "jpg" : "mp4";
        target = dir / (note_id + "." + ext);
        std::error_code ec;
        // Videos reach this check only when the extractor was missing or failed. The error_code
        // form does not throw, so a path that cannot be examined counts as absent and is
        // downloaded.
        if (fs::exists(target, ec)) {
            log()->info("Media already exists: {}", target.string());
            return target;
        }
    } catch (const std::exception& e) {
        log()->error("Failed to download {} from {}: {}", media_type, url, e.what());
        return std::nullopt;
    }
    // The body goes to disk piece by piece as it arrives (a video would otherwise sit whole in memory),
    // into a file beside the target that becomes the target only once complete: an interrupted
    // download never passes for a finished one on the next run.
    fs::path partial = target;
    // Appends to the file name itself, giving abc123.jpg.part in the same directory, so the final
    // rename needs no copy across file systems.
    partial += ".part";
    try {
        net::HttpRequest request;
        request.url = url;
        request.options.connect_timeout = DIRECT_CONNECT_TIMEOUT;
        request.options.timeout = media_type == "image" ? DIRECT_IMAGE_TIMEOUT : DIRECT_VIDEO_TIMEOUT;
        request.options.headers = {{"User-Agent", DOWNLOAD_USER_AGENT},
                                   {"Referer", shell::host_url("xiaohongshu.web", "/")},
                                   {"Accept", media_type == "image" ? "image/webp,image/apng,image/*,*/*;q=0.8" : "*/*"}};
        // Truncating discards what a killed run left behind; a download starts from the first byte
        // and is not resumed.
        std::ofstream f(partial, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot create " + partial.string());
        long status = 0;
        net::StreamHandlers handlers;
        handlers.piece_bytes = WRITE_CHUNK;
        // The code is kept outside the handler so the checks below can report it, for example
        // "HTTP 404". It stays 0 if no response head arrives.
        handlers.on_head = [&status](long s, const net::Headers&) {
            status = s;
            return s >= 200 && s < 300;
        };
        handlers.on_piece = [&f](std::string_view piece) {
            f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            // Flushing each piece brings a full disk to light at that piece, and the stream's
            // failed state then persists for the check after the transfer.
            f.flush();
            return static_cast<bool>(f);
        };
        auto r = net::chrome_stream(request, handlers);
        const bool written = static_cast<bool>(f);
        f.close();
        // The checks run from the most specific cause to the least: a refused status or failed
        // write is named before the client's own error text, which could otherwise hide it.
        if (status != 0 && (status < 200 || status >= 300)) throw std::runtime_error("HTTP " + std::to_string(status));
        if (!written) throw std::runtime_error("cannot write " + partial.string());
        if (!r.error.empty()) throw std::runtime_error(r.error);
        if (r.status == 0) throw std::runtime_error("no answer");
        const auto size = fs::file_size(partial);
        // A successful status with no body still counts as a failure, and the partial file is
        // removed.
        if (size == 0) {
            log()->error("Downloaded file is empty: {}", target.string());
            std::error_code ec;
            fs::remove(partial, ec);
            return std::nullopt;
        }
        fs::rename(partial, target);
        char kb[32];
        std::snprintf(kb, sizeof kb, "%.1f", static_cast<double>(size) / 1024.0);
        log()->info("Downloaded {}: {} ({} KB)", media_type, target.string(), kb);
        return target;
    } catch (const std::exception& e) {
        log()->error("Failed to download {} from {}: {}", media_type, url, e.what());
        std::error_code ec;
        // The output stream belongs to the try block, so it is already closed here and the file
        // can be removed even on Windows. The error_code form keeps a failed removal from throwing
        // out of the handler.
        fs::remove(partial, ec);
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::xiaohongshu
