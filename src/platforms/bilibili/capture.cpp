/*
 * Obtains a video's audio by opening its page in a browser session, noting the DASH audio
 * addresses the player requests, and downloading one of them directly. Candidates are tried in
 * order of arrival until one downloads, probes as audio and converts to MP3. The session is
 * finished before the first download, so only the addresses and a cookie carry over. An MP3
 * already present for the same id ends the work before a browser is started.
 */
#include "platforms/bilibili/capture.h"

#include <exception>
#include <regex>
#include <set>

#include "login/platform_browser.h"
#include "media/audio.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "media/temp_file.h"
#include "platforms/bilibili/browser.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::bilibili {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.bilibili.capture");
    return l;
}

// A DASH audio file: "-<audio stream id>.m4s" at the end of the path.
bool is_audio_stream_path(const std::string& path) {
    // The id needs a hyphen before it and must close the name: "/12-1-30280.m4s" matches, while
    // "/12-1-30281.m4s" does not.
    static const std::regex re(R"(-(30216|30232|30280|30250|30251)\.m4s$)");
    return util::contains(path, ".m4s") && std::regex_search(path, re);
}

// Audio candidates in arrival order, one per address without its query.
void collect(const media::CaptureSession& s, const std::vector<std::string>& patterns,
             std::vector<std::string>& candidates, std::set<std::string>& seen) {
    s.read_responses(3, [&](const cdp::Packet& p) {
        const auto hp = media::host_path(p.url);
        if (media::host_matches(hp.host, patterns) && is_audio_stream_path(hp.path)) {
            // The key is the address up to "?", or all of it when there is none. "a.m4s?x=1" and
            // "a.m4s?x=2" therefore give one candidate, and the first is kept with its query for
            // the download.
            if (seen.insert(p.url.substr(0, p.url.find('?'))).second) candidates.push_back(p.url);
        }
        return true;
    });
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session = media::CaptureSession::start(
        {"bilibili", login::platform_module("bilibili").site, BILIBILI_PROFILE_DIR()});
    if (!session) return std::nullopt;
    const auto patterns = media::media_host_patterns("bilibili.video_cdn");
    std::vector<std::string> candidates;
    std::set<std::string> seen;
    // Listening has to begin before the page opens, or the responses that arrive during loading
    // would be missed.
    session->listen();
    log()->info("bilibili: rendering {}", url.substr(0, 100));
    session->open(url);
    session->wait(8);
    collect(*session, patterns, candidates, seen);
    if (candidates.empty()) {
        // The player may wait for a click before it asks for any stream.
        try {
            // The site's own player is looked for first, then any video element. Finding neither
            // is no error here; the empty candidate list is dealt with below.
            auto video = session->page().find("css:.bpx-player-video-wrap video", 2);
            if (!video) video = session->page().find("tag:video", 2);
            if (video) {
                video->click();
                session->wait(6);
                collect(*session, patterns, candidates, seen);
            }
        } catch (const std::exception& e) {
            log()->debug("bilibili: clicking the player: {}", e.what());
        }
    }
    // This comes before the empty check so that the session is finished whether or not anything
    // was captured.
    const std::string cookie = session->finish(!candidates.empty());
    if (candidates.empty()) {
        log()->warn("no bilibili DASH audio .m4s captured");
        return std::nullopt;
    }

    const fs::path part = out_dir / ("." + stem + ".audio.m4s");
    // Covers every way out of the function, exceptions included; the removals inside the loop only
    // clear the file between candidates.
    media::RemoveOnExit part_guard(part);
    const auto headers = media::default_download_headers(url, cookie);
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!media::curl_download(candidates[i], headers, part)) continue;
        // A completed download may still not be audio, so it is probed before the conversion is
        // tried.
        if (!media::probe_audio_ok(part)) {
            media::remove_file(part);
            continue;
        }
        const bool ok = media::ffmpeg_extract_mp3(part, mp3) && media::probe_audio_ok(mp3);
        media::remove_file(part);
        if (ok) {
            log()->info("bilibili audio from candidate {} of {}: {}", i + 1, candidates.size(), mp3.string());
            return mp3;
        }
        // A broken MP3 must not stay behind: the check at the top of this function would return it
        // as finished on the next run.
        media::remove_file(mp3);
    }
    log()->warn("all {} bilibili audio candidates failed", candidates.size());
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> extract_audio_bilibili(const std::string& video_url, const std::string& video_id,
                                               const fs::path& out_dir) {
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("bilibili capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::bilibili
