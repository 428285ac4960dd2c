/*
 * Gets a Weibo post's audio by opening the post in a capture session, watching its responses for
 * an MP4 on the media CDN and downloading that stream as an MP3. extract_audio_weibo wraps the
 * work and turns exceptions into an empty result.
 */
#include "platforms/weibo/capture.h"

#include <exception>

#include "login/platform_browser.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "platforms/weibo/browser.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::weibo {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.weibo.capture");
    return l;
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    // A non-empty MP3 from an earlier call is returned before any browser is started.
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session =
        media::CaptureSession::start({"weibo", login::platform_module("weibo").site, WEIBO_PROFILE_DIR()});
    if (!session) return std::nullopt;
    const auto patterns = media::media_host_patterns("weibo.media_cdn");
    std::string stream;
    // Listening starts before the page opens, or requests made while it loads would be missed.
    session->listen();
    session->open(url);
    session->wait(8);
    session->read_responses(2, [&](const cdp::Packet& p) {
        const auto hp = media::host_path(p.url);
        // The path must hold ".mp4"; a match in the query does not count. Returning false ends the
        // reading, so the first match wins.
        if (media::host_matches(hp.host, patterns) && util::contains(util::to_lower(hp.path), ".mp4")) {
            stream = p.url;
            return false;
        }
        return true;
    });
    // Runs whether or not a stream was found, and supplies the cookie the download sends.
    const std::string cookie = session->finish(!stream.empty());
    if (stream.empty()) {
        log()->warn("no weibo mp4 CDN URL captured");
        return std::nullopt;
    }
    return media::download_video_to_mp3(stream, media::default_download_headers(url, cookie),
                                        out_dir / (stem + ".mp4"), mp3);
}

}  // namespace

std::optional<fs::path> extract_audio_weibo(const std::string& video_url, const std::string& video_id,
                                            const fs::path& out_dir) {
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("weibo capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::weibo
