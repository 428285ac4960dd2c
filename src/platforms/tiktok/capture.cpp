/*
 * Gets a TikTok video's audio as an mp3 by opening its page in a browser session and watching the
 * responses for the video's CDN address. That address is then downloaded with headers partly taken
 * from the player's own request, plus the session's cookie, and converted. An mp3 already in the
 * output folder ends the work before a browser is started. Failures are logged or answered with
 * nothing, and standard exceptions stop at extract_audio_tiktok.
 */
#include "platforms/tiktok/capture.h"

#include <algorithm>
#include <exception>
#include <set>

#include "login/platform_browser.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "platforms/tiktok/browser.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::tiktok {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.tiktok.capture");
    return l;
}

std::string first_sorted(const std::set<std::string>& hosts, size_t n) {
    std::string out;
    size_t i = 0;
    for (const auto& h : hosts) {
        // Compares before counting up, so with n = 20 the loop ends on reaching the 21st host.
        if (i++ == n) break;
        out += (out.empty() ? "" : ", ") + h;
    }
    return out;
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session =
        media::CaptureSession::start({"tiktok", login::platform_module("tiktok").site, TIKTOK_PROFILE_DIR()});
    if (!session) return std::nullopt;
    const auto patterns = media::media_host_patterns("tiktok.video_cdn");
    std::set<std::string> hosts;
    std::vector<std::string> samples;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> player_headers;
    // Listening starts before the page opens, so that requests made during loading are captured
    // too.
    session->listen();
    log()->info("tiktok: rendering {}", url);
    session->open(url);
    session->wait(10);
    session->read_responses(3, [&](const cdp::Packet& p) {
        const auto hp = media::host_path(p.url);
        hosts.insert(hp.host);
        const std::string path = util::to_lower(hp.path);
        const bool video_like = util::contains(path, "/video/tos/") || util::contains(path, ".mp4");
        // Samples serve only the failure log. An .m3u8 address is noted here but is not by itself
        // taken as the stream.
        if (samples.size() < 30 && (video_like || util::contains(path, ".m3u8"))) samples.push_back(p.url.substr(0, 160));
        // Both tests must hold: a video-like path on another host is passed over, as is any other
        // file on the CDN.
        if (video_like && media::host_matches(hp.host, patterns)) {
            stream = p.url;
            for (const auto& [name, value] : p.request_headers)
                if (!name.empty() && name[0] != ':') player_headers.emplace_back(name, value);
            return false;
        }
        return true;
    });
    // Needed only for the failure log, and read before finish() ends the session.
    const std::string current = stream.empty() ? session->current_url() : std::string();
    const std::string cookie = session->finish(!stream.empty());
    if (stream.empty()) {
        log()->warn("no tiktok video CDN URL captured");
        log()->warn("  hosts seen ({}): {}", hosts.size(), first_sorted(hosts, 20));
        for (size_t i = 0; i < samples.size() && i < 10; ++i) log()->warn("  sample: {}", samples[i]);
        log()->warn("  current URL: {}", current);
        log()->warn("  HINT: 多半是 player 没启动播放（autoplay block / 视频下架 / 区域限制）");
        return std::nullopt;
    }

    media::HeaderList headers;
    // The outer loop fixes the order and the lower-case spelling: "Sec-CH-UA" goes out as
    // "sec-ch-ua". A header the player did not send is left out.
    for (const char* keep : {"sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform"})
        for (const auto& [name, value] : player_headers)
            if (util::to_lower(name) == keep) headers.emplace_back(keep, value);
    for (auto& h : media::default_download_headers(url, cookie)) headers.push_back(std::move(h));
    // "bytes=0-" asks for everything from the first byte, and "identity" for a body without
    // compression.
    headers.insert(headers.end(), {{"Range", "bytes=0-"},
                                   {"Accept", "*/*"},
                                   {"Accept-Encoding", "identity"},
                                   {"Origin", shell::host("tiktok.web")},
                                   {"Sec-Fetch-Dest", "video"},
                                   {"Sec-Fetch-Mode", "no-cors"},
                                   {"Sec-Fetch-Site", "same-site"}});
    return media::download_video_to_mp3(stream, headers, out_dir / (stem + ".mp4"), mp3);
}

}  // namespace

std::optional<fs::path> extract_audio_tiktok(const std::string& video_url, const std::string& video_id,
                                             const fs::path& out_dir) {
    // Turns an exception into an empty result, as CaptureFunction requires of a platform's
    // capture.
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("tiktok capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::tiktok
