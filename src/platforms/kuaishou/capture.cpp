#include "platforms/kuaishou/capture.h"

#include <exception>
#include <set>

#include "login/platform_browser.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "platforms/kuaishou/browser.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::kuaishou {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.kuaishou.capture");
    return l;
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    const std::string stem = media::safe_file_stem(video_id);
    const fs::path mp3 = out_dir / (stem + ".mp3");
    if (auto done = media::non_empty_file(mp3)) return done;

    auto session =
        media::CaptureSession::start({"kuaishou", login::platform_module("kuaishou").site, KUAISHOU_PROFILE_DIR()});
    if (!session) return std::nullopt;
    const auto patterns = media::media_host_patterns("kuaishou.media_cdn");
    std::set<std::string> hosts;
    std::string stream;
    session->listen();
    log()->info("kuaishou: rendering {}", url);
    session->open(url);
    session->wait(10);
    session->read_responses(3, [&](const cdp::Packet& p) {
        const auto hp = media::host_path(p.url);
        hosts.insert(hp.host);
        const std::string path = util::to_lower(hp.path);
        if (util::contains(path, ".mp4") && media::host_matches(hp.host, patterns)) {
            stream = p.url;
            return false;
        }
        return true;
    });
    const std::string current = stream.empty() ? session->current_url() : std::string();
    const std::string cookie = session->finish(!stream.empty());
    if (stream.empty()) {
        std::string first;
        size_t i = 0;
        for (const auto& h : hosts) {
            if (i++ == 20) break;
            first += (first.empty() ? "" : ", ") + h;
        }
        log()->warn("no kuaishou mp4 CDN URL captured");
        log()->warn("  hosts seen ({}): {}", hosts.size(), first);
        log()->warn("  current URL: {}", current);
        log()->warn("  HINT: 若 0 个 mp4/video CDN host，多半是视频已下架 / 反爬 / 需手动播放");
        return std::nullopt;
    }
    return media::download_video_to_mp3(stream, media::default_download_headers(url, cookie),
                                        out_dir / (stem + ".mp4"), mp3);
}

}  // namespace

std::optional<fs::path> extract_audio_kuaishou(const std::string& video_url, const std::string& video_id,
                                               const fs::path& out_dir) {
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("kuaishou capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::kuaishou
