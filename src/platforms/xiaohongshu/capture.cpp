/*
 * Turns one note page into an mp3. extract_audio_xhs() wraps capture(), which renders the page in
 * a browser session, runs a script that picks a stream address from the page's state, closes the
 * session and passes the address with the session's cookie to the downloader. Failures that arrive
 * as standard exceptions are logged and become an empty result.
 */
#include "platforms/xiaohongshu/capture.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "login/platform_browser.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "platforms/xiaohongshu/browser.h"
#include "shell/hosts.h"
#include "shell/logging.h"

namespace tarnwicket::platforms::xiaohongshu {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.xiaohongshu.capture");
    return l;
}

// The note's video stream from the page's state: the first entry with a video that names one.
std::string page_state_script() {
    // Dumping the host as JSON yields a quoted, escaped literal that can be spliced straight into
    // the script, where `'/'` and the key are appended to it.
    const std::string cdn = nlohmann::json(shell::host("xiaohongshu.cdn")).dump();
    return R"((() => {
  try {
    const s = window.__INITIAL_STATE__;
    if (!s || !s.note) return null;
    const map = s.note.noteDetailMap || {};
    for (const k of Object.keys(map)) {
      const e = map[k];
      const v = e && e.note && e.note.video;
      if (!v || !v.media) continue;
      const h = v.media.stream && v.media.stream.h264 && v.media.stream.h264[0];
      if (h && h.masterUrl) return h.masterUrl;
      if (h && h.backupUrls && h.backupUrls[0]) return h.backupUrls[0];
      if (v.consumer && v.consumer.originVideoKey) return )" +
           cdn + R"( + '/' + v.consumer.originVideoKey;
    }
    return null;
  } catch (e) {
    console.error('page state: ' + e);
    return null;
  }
})())";
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    // A non-empty mp3 from an earlier run is returned before a browser is started, so repeating a
    // call for the same id is cheap.
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session = media::CaptureSession::start(
        {"xiaohongshu", login::platform_module("xiaohongshu").site, XHS_PROFILE_DIR()});
    if (!session) return std::nullopt;
    log()->info("xhs: rendering {}", url);
    session->open(url);
    session->wait(6);
    std::string stream;
    std::string failure;
    // The error text is kept instead of returning from the handler, so that finish() below runs on
    // the failed and the empty path as well as on success.
    try {
        auto v = session->page().run_script(page_state_script());
        if (v.is_string()) stream = v.get<std::string>();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Never listened: finish() stops a listener that is not running, which it ignores.
    const std::string cookie = session->finish(!stream.empty());
    if (!failure.empty()) {
        log()->warn("xhs run_js failed: {}", failure);
        return std::nullopt;
    }
    if (stream.empty()) {
        log()->warn(
            "xhs: __INITIAL_STATE__.note.video.media not found (可能是图文笔记不是视频，或登录态/反爬挡了页面渲染)");
        return std::nullopt;
    }
    // The cookie has to come from finish() above, since the download happens after the browser
    // session is over.
    return media::download_video_to_mp3(stream, media::default_download_headers(shell::host("xiaohongshu.web") + "/", cookie),
                                        out_dir / (stem + ".mp4"), mp3);
}

}  // namespace

std::optional<fs::path> extract_audio_xhs(const std::string& video_url, const std::string& video_id,
                                          const fs::path& out_dir) {
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("xhs capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::xiaohongshu
