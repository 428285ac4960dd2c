/*
 * Gets a video's sound by opening its page in a browser session and picking the stream addresses
 * out of the network responses. The streams are then downloaded with the session's cookie, muxed
 * when both are there, and converted to an MP3 that must pass a probe.
 */
#include "platforms/douyin/capture.h"

#include <exception>

#include "login/platform_browser.h"
#include "media/audio.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "media/temp_file.h"
#include "platforms/douyin/browser.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::douyin {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.douyin.capture");
    return l;
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    // A non-empty MP3 from an earlier call is returned at once, without starting a browser.
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session =
        media::CaptureSession::start({"douyin", login::platform_module("douyin").site, DOUYIN_PROFILE_DIR()});
    if (!session) return std::nullopt;
    const auto patterns = media::media_host_patterns("douyin.video_cdn");
    std::string video, audio;
    // Listening starts before the page opens, so responses sent during loading are not missed.
    session->listen();
    log()->info("douyin: rendering {}", url);
    session->open(url);
    session->wait(10);
    // Returning true asks for more packets. Reading stops once both addresses are known, and the
    // first match of each kind wins.
    session->read_responses(2, [&](const cdp::Packet& p) {
        const auto hp = media::host_path(p.url);
        if (!media::host_matches(hp.host, patterns)) return true;
        if (video.empty() && util::contains(hp.path, "media-video")) video = p.url;
        if (audio.empty() && util::contains(hp.path, "media-audio")) audio = p.url;
        return video.empty() || audio.empty();
    });
    const std::string cookie = session->finish(!video.empty());
    if (video.empty()) {
        log()->warn("no douyin video stream captured");
        return std::nullopt;
    }
    if (audio.empty()) log()->warn("no audio stream — output may be silent");

    const fs::path video_part = out_dir / ("." + stem + ".video.mp4");
    const fs::path audio_part = out_dir / ("." + stem + ".audio.mp4");
    const fs::path muxed = out_dir / (stem + ".mp4");
    // These guards cover every early return and exception; the explicit removals below only free
    // the space sooner. The MP3 has no guard because it is the result.
    media::RemoveOnExit g1(video_part), g2(audio_part), g3(muxed);
    const auto headers = media::default_download_headers(url, cookie);
    if (!media::curl_download(video, headers, video_part)) return std::nullopt;
    const bool have_audio = !audio.empty() && media::curl_download(audio, headers, audio_part);
    // The video file is the fallback source: if the audio download or the mux fails, extraction
    // still goes ahead from it.
    fs::path source = video_part;
    if (have_audio) {
        if (media::ffmpeg_mux(video_part, audio_part, muxed)) {
            media::remove_file(video_part);
            source = muxed;
        }
        media::remove_file(audio_part);
    }
    const bool extracted = media::ffmpeg_extract_mp3(source, mp3);
    media::remove_file(source);
    if (!extracted) return std::nullopt;
    if (!media::probe_audio_ok(mp3)) {
        log()->warn("no usable audio in {}", mp3.string());
        // A rejected MP3 has to go, or the check at the top would accept it as finished on the
        // next call.
        media::remove_file(mp3);
        return std::nullopt;
    }
    log()->info("douyin audio captured: {}", mp3.string());
    return mp3;
}

}  // namespace

std::optional<fs::path> extract_audio_douyin(const std::string& video_url, const std::string& video_id,
                                             const fs::path& out_dir) {
    // Standard exceptions end here, so callers get an empty result for them as for any other
    // failure.
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("douyin capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::douyin
