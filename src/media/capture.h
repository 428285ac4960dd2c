#pragma once
// The steps every platform's media capture shares: judging a captured URL by host and path, the cookie
// header, the streamed download with a desktop Chrome's identity, FFmpeg's MP3 extraction and muxing,
// and the capture session itself (a private browser on a temporary profile that carries the platform
// profile's cookies, listening to the page's network traffic, really quit before anything is
// downloaded). The platforms' capture functions (platforms/<id>/capture.*) are written on these.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/launch_options.h"
#include "browser/private_browser.h"
#include "cdp/browser.h"
#include "net/chrome_client.h"

namespace tarnwicket::media {

// Sent with every download: the desktop Chrome the impersonating client presents.
inline constexpr const char* DESKTOP_CHROME_USER_AGENT = net::CHROME_USER_AGENT;

// Content types a media download refuses (by prefix, after lower-casing and trimming).
inline constexpr const char* NON_MEDIA_CTYPE[] = {"text/", "application/json", "application/xml"};
bool is_non_media_content_type(std::string_view content_type);

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // sent in this order

// A URL's lower-case host (no port, no credentials) and its path (no query, no fragment). A URL that
// cannot be split gives host "" and the whole URL as its path: captured URLs are judged by these two
// alone, so a tracking call that carries a CDN address in its query is never taken for media.
struct HostPath {
    std::string host;
    std::string path;
};
HostPath host_path(const std::string& url);
// The host contains one of the patterns.
bool host_matches(std::string_view host, const std::vector<std::string>& patterns);
// The lower-case host patterns of a host role (its built-in family, or a mapped local server's name).
std::vector<std::string> media_host_patterns(const std::string& role);

// "name=value; name=value" in the order given; cookies without a name are left out.
std::string cookie_header(const std::vector<cdp::Cookie>& cookies);

// The three download headers most platforms use: the desktop Chrome user agent, the page as referer,
// and the cookie header.
HeaderList default_download_headers(const std::string& referer, const std::string& cookie);

// Streams `url` to `dest` with the impersonating client. False (logged, `dest` deleted) for a failed
// request, a status other than 200/206, a non-media content type, a write error, more than
// `timeout_sec` spent writing, or fewer than `min_bytes` written.
bool curl_download(const std::string& url, const HeaderList& headers, const std::filesystem::path& dest,
                   double timeout_sec = 180, size_t min_bytes = 2048);

// ffmpeg: the audio of `in` as an MP3 (LAME, VBR quality 4) at `out`; true when `out` is non-empty.
bool ffmpeg_extract_mp3(const std::filesystem::path& in, const std::filesystem::path& out);
// ffmpeg: video and audio streams copied into one file; true when `out` is non-empty.
bool ffmpeg_mux(const std::filesystem::path& video, const std::filesystem::path& audio,
                const std::filesystem::path& out);

// The path when it names a non-empty file.
std::optional<std::filesystem::path> non_empty_file(const std::filesystem::path& p);
// Removes the file if present (errors ignored).
void remove_file(const std::filesystem::path& p);

// The shared tail of the platforms that fetch a whole video: download `url` to `video`, extract the MP3
// to `mp3`, delete the video, probe the MP3 (rejected: deleted) and give it.
std::optional<std::filesystem::path> download_video_to_mp3(const std::string& url, const HeaderList& headers,
                                                            const std::filesystem::path& video,
                                                            const std::filesystem::path& mp3);

// Where a capture's browser comes from: the platform, its factory's launch site, and its profile
// (whose cookies the private browser receives).
struct CaptureTarget {
    std::string platform;
    browser::LaunchSite site = browser::LaunchSite::platform_factory;
    std::filesystem::path profile;
};

// One capture's private browser, from start to quit. The browser is quit (and its profile deleted) by
// finish(), or, on any other way out, when the session goes.
class CaptureSession {
public:
    // Reads the platform profile's cookies and starts the private browser with them; nothing when the
    // browser cannot be started (logged).
    static std::unique_ptr<CaptureSession> start(const CaptureTarget& target);

    const cdp::Browser& page() const { return **browser_; }
    // Starts listening to every network response of the page.
    void listen() const;
    // Opens the page; a failed navigation is logged and the capture goes on with what arrived.
    void open(const std::string& url) const;
    // A fixed page wait, through the client's pause function.
    void wait(double seconds) const;
    // Hands the captured responses to `take` one by one, at most 999, until none arrives within
    // `wait_seconds` or `take` returns false. Errors of the browser end the reading (logged).
    void read_responses(double wait_seconds, const std::function<bool(const cdp::Packet&)>& take) const;
    // The current URL, "?" when unreadable.
    std::string current_url() const;

    // Stops listening (errors ignored), reads the cookie header when `want_cookies`, really quits the
    // browser and stops tracking it, and deletes its profile. Gives the cookie header ("" when not asked
    // or unreadable).
    std::string finish(bool want_cookies);

private:
    explicit CaptureSession(std::unique_ptr<browser::PrivateBrowser> b) : browser_(std::move(b)) {}
    std::unique_ptr<browser::PrivateBrowser> browser_;
};

}  // namespace tarnwicket::media
