#include "media/audio.h"

#include <chrono>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "browser/fetch_slots.h"
#include "media/duration_probe.h"
#include "media/file_names.h"
#include "media/platform_rules.h"
#include "media/temp_file.h"
#include "browser/cookie_export.h"
#include "media/media_extractor.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.audio");
    return l;
}

constexpr auto EXTRACTOR_LIMIT = std::chrono::minutes(15);

std::mutex g_hooks_mu;
BrowserCookieReader g_cookie_reader;
CaptureFunction g_capture;
std::vector<std::string> g_capture_platforms;

std::optional<std::vector<cdp::Cookie>> read_cookies(const std::string& platform) {
    BrowserCookieReader reader;
    {
        std::lock_guard lk(g_hooks_mu);
        reader = g_cookie_reader;
    }
    if (!reader) {
        log()->warn("could not launch browser for cookie extraction");
        return std::nullopt;
    }
    return reader(platform);
}

std::optional<fs::path> capture(const std::string& platform, const std::string& url, const std::string& video_id) {
    CaptureFunction fn;
    {
        std::lock_guard lk(g_hooks_mu);
        fn = g_capture;
    }
    if (!fn) return std::nullopt;
    return fn(platform, url, video_id, cache_dir());
}

}  // namespace

fs::path cache_dir() {
    fs::path d = shell::cache_root() / "audio";
    std::error_code ec;
    fs::create_directories(d, ec);
    return d;
}

fs::path cached_path(const std::string& video_id) { return cache_dir() / (safe_file_stem(video_id) + ".mp3"); }
fs::path cached_16k_path(const std::string& video_id) {
    return cache_dir() / (safe_file_stem(video_id) + ".16k.mp3");
}

std::optional<fs::path> extract_audio(const std::string& video_url, const std::string& video_id,
                                      const std::string& platform) {
    const fs::path cached = cached_path(video_id);
    if (file_size_or_zero(cached) > 0) {
        log()->info("audio cache hit: {}", cached.string());
        return cached;
    }
    auto slot = browser::fetch_lock(300.0, std::nullopt);
    if (has_capture(platform)) return capture(platform, video_url, video_id);
    return extract_audio_with_extractor(video_url, video_id, platform);
}

std::optional<fs::path> extract_audio_with_extractor(const std::string& video_url, const std::string& video_id,
                                                     const std::string& platform) {
    const std::string extractor = media_extractor_path();
    if (extractor.empty()) {
        log()->error("media extractor (yt-dlp) not available; cannot extract audio for {}", video_id);
        return std::nullopt;
    }
    const fs::path cached = cached_path(video_id);
    const bool wide_formats = media_rules(platform).wide_audio_formats;
    std::vector<std::string> options = {
        "--format",
        wide_formats ? "bestaudio*[ext=m4a]/bestaudio*[ext=webm]/bestaudio*/bestvideo*+bestaudio/best" : "bestaudio/best",
        "--output",
        (cached.parent_path() / cached.stem()).string() + ".%(ext)s",
        "--extract-audio",
        "--audio-format",
        "mp3",
        "--quiet",
        "--no-warnings",
        "--retries",
        "3",
        "--fragment-retries",
        "5"};
    std::optional<fs::path> cookie_file;
    if (auto cookies = get_browser_cookies(platform)) cookie_file = dump_cookies_to_netscape(*cookies);
    if (cookie_file) {
        options.insert(options.end(), {"--cookies", cookie_file->string()});
        log()->info("using cookie file {}", cookie_file->string());
    } else {
        log()->info("proceeding without cookies; {} anti-bot may reject", platform);
    }
    try {
        run_media_extractor(extractor, options, video_url, EXTRACTOR_LIMIT);
    } catch (const std::exception& e) {
        log()->error("audio download failed for {}: {}", video_id, e.what());
    }
    if (cookie_file) {
        std::error_code ec;
        fs::remove(*cookie_file, ec);
    }
    if (file_size_or_zero(cached) > 0) {
        if (!probe_audio_ok(cached)) {
            log()->warn("extracted file holds no usable audio: {}", cached.string());
            std::error_code ec;
            fs::remove(cached, ec);
            return std::nullopt;
        }
        log()->info("audio extracted: {} ({} bytes)", cached.string(), file_size_or_zero(cached));
        return cached;
    }
    log()->error("audio output missing after extraction: {}", cached.string());
    return std::nullopt;
}

std::optional<fs::path> to_16k_mono_mp3(const fs::path& src, const std::string& video_id) {
    const fs::path out = cached_16k_path(video_id);
    util::RunOptions ro;
    ro.timeout = std::chrono::seconds(180);
    auto r = util::run_process({"ffmpeg", "-i", src.string(), "-ac", "1", "-ar", "16000", "-y", out.string()}, ro);
    if (!r.started || r.timed_out || r.exit_code != 0) {
        std::string why = !r.started ? "ffmpeg not found" : r.timed_out ? "timed out" : util::trim(r.err).substr(0, 300);
        log()->warn("16k mono resample failed: {}", why);
        std::error_code ec;
        fs::remove(out, ec);
        return std::nullopt;
    }
    if (file_size_or_zero(out) > 0) return out;
    return std::nullopt;
}

bool delete_audio(const std::string& video_id) {
    const fs::path p = cached_path(video_id);
    std::error_code ec;
    if (!fs::exists(p, ec)) return false;
    if (!fs::remove(p, ec) || ec) {
        log()->warn("could not remove {}: {}", p.string(), ec.message());
        return false;
    }
    return true;
}

bool probe_audio_ok(const fs::path& path, double min_sec) {
    const std::string exe = ffprobe_path();
    if (exe.empty()) {
        log()->warn("ffprobe not available; accepting {} unchecked", path.string());
        return true;
    }
    util::RunOptions ro;
    ro.timeout = std::chrono::seconds(60);
    auto r = util::run_process({exe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_type:format=duration", "-of", "json", path.string()},
                               ro);
    if (!r.started || r.timed_out) {
        log()->warn("ffprobe could not check {}; accepting it", path.string());
        return true;
    }
    if (r.exit_code != 0) return false;
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    bool audio = false;
    if (auto s = doc.find("streams"); s != doc.end() && s->is_array())
        for (const auto& st : *s)
            if (st.is_object() && st.value("codec_type", "") == "audio") audio = true;
    if (!audio) {
        log()->info("no audio stream in {}", path.string());
        return false;
    }
    double duration = 0;
    if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
        auto d = f->find("duration");
        if (d != f->end()) {
            if (d->is_number()) duration = d->get<double>();
            else if (d->is_string()) duration = std::strtod(d->get<std::string>().c_str(), nullptr);
        }
    }
    if (!std::isfinite(duration) || duration < min_sec) {
        log()->info("audio of {} too short ({}s)", path.string(), duration);
        return false;
    }
    return true;
}

std::optional<std::vector<cdp::Cookie>> get_browser_cookies(const std::string& platform) {
    const MediaRules& rules = media_rules(platform);
    if (rules.no_login) return std::nullopt;
    if (rules.cookie_web_role.empty()) {
        log()->info("platform {} cookie injection not yet implemented", platform);
        return std::nullopt;
    }
    auto raw = read_cookies(platform);
    if (!raw) return std::nullopt;
    if (raw->empty()) {
        log()->warn("browser returned 0 cookies; not logged in?");
        return std::nullopt;
    }
    std::string domain;
    try {
        domain = "." + shell::host_domain(rules.cookie_web_role);
    } catch (const std::exception& e) {
        log()->warn("no cookie domain for {}: {}", platform, e.what());
        return std::nullopt;
    }
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<cdp::Cookie> out;
    for (auto c : *raw) {
        if (!std::isfinite(c.expires)) {
            log()->debug("skip cookie {}: expiry is not a number", c.name);
            continue;
        }
        if (c.domain.empty()) c.domain = domain;
        if (c.path.empty()) c.path = "/";
        if (c.session || c.expires <= 0) {
            c.expires = static_cast<double>(now + COOKIE_DEFAULT_LIFETIME_SECONDS);
        } else {
            c.expires = std::trunc(c.expires);
        }
        c.session = false;
        out.push_back(std::move(c));
    }
    log()->info("loaded {} cookies for {}", out.size(), platform);
    return out;
}

std::optional<fs::path> dump_cookies_to_netscape(const std::vector<cdp::Cookie>& cookies) {
    try {
        return browser::write_netscape_cookie_file(cookies, "", COOKIE_FILE_PREFIX);
    } catch (const std::exception& e) {
        log()->warn("could not dump cookies to file: {}", e.what());
        return std::nullopt;
    }
}

void set_browser_cookie_reader(BrowserCookieReader reader) {
    std::lock_guard lk(g_hooks_mu);
    g_cookie_reader = std::move(reader);
}

void set_capture_function(CaptureFunction fn, std::vector<std::string> platforms) {
    std::lock_guard lk(g_hooks_mu);
    g_capture = std::move(fn);
    g_capture_platforms = g_capture ? std::move(platforms) : std::vector<std::string>{};
}

bool has_capture(const std::string& platform) {
    std::lock_guard lk(g_hooks_mu);
    if (!g_capture) return false;
    for (const auto& p : g_capture_platforms)
        if (p == platform) return true;
    return false;
}

}  // namespace tarnwicket::media
