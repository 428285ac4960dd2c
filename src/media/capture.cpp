#include "media/capture.h"

#include <cctype>
#include <chrono>
#include <exception>
#include <system_error>

#include "media/audio.h"
#include "media/temp_file.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.capture");
    return l;
}

constexpr auto FFMPEG_LIMIT = std::chrono::seconds(180);
constexpr size_t MAX_RESPONSES = 999;

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

bool is_non_media_content_type(std::string_view content_type) {
    const std::string t = util::to_lower(util::trim(content_type));
    for (const char* prefix : NON_MEDIA_CTYPE)
        if (t.rfind(prefix, 0) == 0) return true;
    return false;
}

HostPath host_path(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || scheme == 0) return {"", url};
    for (size_t i = 0; i < scheme; ++i) {
        const char c = url[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return {"", url};
    }
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return {"", url};
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string path;
    if (end != std::string::npos && url[end] == '/') {
        const size_t stop = url.find_first_of("?#", end);
        path = url.substr(end, stop == std::string::npos ? std::string::npos : stop - end);
    }
    return {util::to_lower(host), path};
}

bool host_matches(std::string_view host, const std::vector<std::string>& patterns) {
    if (host.empty()) return false;
    for (const auto& p : patterns)
        if (!p.empty() && host.find(p) != std::string_view::npos) return true;
    return false;
}

std::vector<std::string> media_host_patterns(const std::string& role) {
    std::vector<std::string> out;
    for (const auto& p : shell::host_patterns(role)) out.push_back(util::to_lower(util::trim(p)));
    return out;
}

std::string cookie_header(const std::vector<cdp::Cookie>& cookies) {
    std::string out;
    for (const auto& c : cookies) {
        if (c.name.empty()) continue;
        if (!out.empty()) out += "; ";
        out += c.name + "=" + c.value;
    }
    return out;
}

HeaderList default_download_headers(const std::string& referer, const std::string& cookie) {
    return {{"User-Agent", DESKTOP_CHROME_USER_AGENT}, {"Referer", referer}, {"Cookie", cookie}};
}

std::optional<fs::path> non_empty_file(const fs::path& p) {
    if (file_size_or_zero(p) > 0) return p;
    return std::nullopt;
}

void remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool ffmpeg_extract_mp3(const fs::path& in, const fs::path& out) {
    util::RunOptions ro;
    ro.timeout = FFMPEG_LIMIT;
    auto r = util::run_process(
        {"ffmpeg", "-i", in.string(), "-vn", "-acodec", "libmp3lame", "-q:a", "4", "-y", out.string()}, ro);
    if (!r.started || r.timed_out) {
        log()->warn("ffmpeg error: {}", !r.started ? "ffmpeg could not be run" : "timed out after 180 s");
        remove_file(out);
        return false;
    }
    if (r.exit_code != 0) {
        log()->warn("ffmpeg extract failed: {}", cut(util::trim(r.err), 300));
        remove_file(out);
        return false;
    }
    return non_empty_file(out).has_value();
}

bool ffmpeg_mux(const fs::path& video, const fs::path& audio, const fs::path& out) {
    util::RunOptions ro;
    ro.timeout = FFMPEG_LIMIT;
    auto r = util::run_process(
        {"ffmpeg", "-i", video.string(), "-i", audio.string(), "-c", "copy", "-y", out.string()}, ro);
    if (!r.started || r.timed_out) {
        log()->warn("ffmpeg mux error: {}", !r.started ? "ffmpeg could not be run" : "timed out after 180 s");
        remove_file(out);
        return false;
    }
    if (r.exit_code != 0) {
        log()->warn("ffmpeg mux failed: {}", cut(util::trim(r.err), 300));
        remove_file(out);
        return false;
    }
    return non_empty_file(out).has_value();
}

std::optional<fs::path> download_video_to_mp3(const std::string& url, const HeaderList& headers,
                                               const fs::path& video, const fs::path& mp3) {
    RemoveOnExit video_guard(video);
    if (!curl_download(url, headers, video)) return std::nullopt;
    const bool extracted = ffmpeg_extract_mp3(video, mp3);
    remove_file(video);
    if (!extracted) return std::nullopt;
    if (!probe_audio_ok(mp3)) {
        log()->warn("no usable audio in {}", mp3.string());
        remove_file(mp3);
        return std::nullopt;
    }
    log()->info("audio captured: {} ({} bytes)", mp3.string(), file_size_or_zero(mp3));
    return mp3;
}

std::unique_ptr<CaptureSession> CaptureSession::start(const CaptureTarget& target) {
    std::vector<cdp::Cookie> cookies;
    try {
        if (auto c = browser::platform_profile_cookies(target.platform, target.profile, target.site))
            cookies = std::move(*c);
    } catch (const std::exception& e) {
        log()->warn("{}: the profile's cookies could not be read: {}", target.platform, e.what());
    }
    try {
        auto b = browser::PrivateBrowser::launch(target.platform, target.site, cookies);
        return std::unique_ptr<CaptureSession>(new CaptureSession(std::move(b)));
    } catch (const std::exception& e) {
        log()->error("{}: could not start the capture browser: {}", target.platform, e.what());
        return nullptr;
    }
}

void CaptureSession::listen() const { page().start_capture(); }

void CaptureSession::open(const std::string& url) const {
    try {
        page().open(url);
    } catch (const cdp::NavigationError& e) {
        log()->warn("opening {} failed: {}", cut(url, 120), e.what());
    }
}

void CaptureSession::wait(double seconds) const { util::pause_for(seconds); }

void CaptureSession::read_responses(double wait_seconds, const std::function<bool(const cdp::Packet&)>& take) const {
    try {
        for (size_t i = 0; i < MAX_RESPONSES; ++i) {
            auto got = page().take_packets(wait_seconds, 1);
            if (got.empty()) return;
            if (!take(got.front())) return;
        }
    } catch (const std::exception& e) {
        log()->warn("reading the page's network responses ended: {}", e.what());
    }
}

std::string CaptureSession::current_url() const {
    try {
        return page().url();
    } catch (const std::exception&) {
        return "?";
    }
}

std::string CaptureSession::finish(bool want_cookies) {
    try {
        page().stop_capture();
    } catch (...) {
        util::note_ignored_error("media/capture: stop listening");
    }
    std::string header;
    if (want_cookies) {
        try {
            header = cookie_header(page().cookies(cdp::CookieScope::browser));
        } catch (const std::exception& e) {
            log()->warn("the capture browser's cookies could not be read: {}", e.what());
        }
    }
    browser_->quit();
    return header;
}

}  // namespace tarnwicket::media
