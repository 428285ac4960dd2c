#include "media/duration_probe.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <list>
#include <mutex>
#include <regex>
#include <unordered_map>

#include "media/platform_rules.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.duration_probe");
    return l;
}

std::string find_ffprobe() {
    if (auto p = util::which("ffprobe"); !p.empty()) return p;
    if (auto env = shell::env_value("FFPROBE_BIN"); env && !env->empty()) return *env;
    for (const char* p : {"D:\\ffmpeg-7.0.2-essentials_build\\bin\\ffprobe.exe", "C:\\ffmpeg\\bin\\ffprobe.exe",
                          "C:\\Program Files\\ffmpeg\\bin\\ffprobe.exe"}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return "";
}

std::mutex g_location_mu;
std::optional<std::string> g_location;

// Insertion-ordered map of URL -> seconds or nothing; a replaced entry keeps its place.
struct ProbeCache {
    std::mutex mu;
    std::list<std::string> order;
    std::unordered_map<std::string, std::pair<std::optional<long long>, std::list<std::string>::iterator>> map;

    std::optional<std::optional<long long>> get(const std::string& url) {
        std::lock_guard lk(mu);
        auto it = map.find(url);
        if (it == map.end()) return std::nullopt;
        return it->second.first;
    }

    void set(const std::string& url, std::optional<long long> v) {
        std::lock_guard lk(mu);
        if (map.size() >= MAX_PROBE_CACHE_SIZE) {
            for (size_t n = 0; n < MAX_PROBE_CACHE_SIZE / 4 && !order.empty(); ++n) {
                map.erase(order.front());
                order.pop_front();
            }
        }
        auto it = map.find(url);
        if (it != map.end()) {
            it->second.first = v;
            return;
        }
        order.push_back(url);
        map.emplace(url, std::make_pair(v, std::prev(order.end())));
    }
};

ProbeCache& cache() {
    static ProbeCache c;
    return c;
}

const std::regex& media_url_re() {
    static const std::regex re(R"(https?://[^\s"'<>]+?\.(mp4|m4a|mp3)(\?[^\s"'<>]*)?)", std::regex::icase);
    return re;
}

std::optional<std::string> first_media_url(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::smatch m;
    if (!std::regex_search(*text, m, media_url_re())) return std::nullopt;
    return m.str(0);
}

}  // namespace

const std::string& ffprobe_path() {
    std::lock_guard lk(g_location_mu);
    if (!g_location) g_location = find_ffprobe();
    return *g_location;
}

bool is_available() { return !ffprobe_path().empty(); }

std::optional<long long> parse_probe_output(const std::string& out) {
    std::string t = util::trim(out);
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    // Half to the even neighbour, as the default rounding mode does.
    double r = std::nearbyint(v);
    if (r <= 0 || r > 9.0e15) return std::nullopt;
    return static_cast<long long>(r);
}

std::optional<long long> probe_duration_seconds(const std::string& url, const std::optional<std::string>& hint) {
    if (url.empty()) return std::nullopt;
    const std::string exe = ffprobe_path();
    if (exe.empty()) return std::nullopt;
    if (auto hit = cache().get(url)) return *hit;
    const std::string agent = hint && !hint->empty() ? *hint : DEFAULT_PROBE_USER_AGENT;
    util::RunOptions ro;
    ro.timeout = std::chrono::seconds(PROBE_TIMEOUT_SEC);
    ro.max_output = 64 * 1024;
    auto r = util::run_process({exe, "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", "-user_agent", agent, "-analyzeduration",
                                "1000000", "-probesize", "500000", url},
                               ro);
    std::optional<long long> result;
    if (r.timed_out) {
        log()->info("ffprobe timeout for {}", url.substr(0, 80));
    } else if (!r.started) {
        log()->warn("ffprobe could not be started for {}", url.substr(0, 80));
    } else if (r.exit_code != 0) {
        log()->debug("ffprobe failed ({}) for {}: {}", r.exit_code, url.substr(0, 80), util::trim(r.err));
    } else {
        result = parse_probe_output(r.out);
    }
    remember_probe_result(url, result);
    return result;
}

std::optional<long long> probe_duration_from_article(const fetchers::Article& article, const std::string& platform) {
    if (!is_available()) return std::nullopt;
    const char* ua = media_rules(platform).probe_user_agent;
    const std::string agent = ua ? ua : DEFAULT_PROBE_USER_AGENT;
    for (const auto& m : article.media) {
        if ((m.type == "video" || m.type == "audio") && !m.url.empty()) {
            auto d = probe_duration_seconds(m.url, agent);
            if (d && *d > 0) return d;
        }
    }
    if (auto u = first_media_url(article.content)) return probe_duration_seconds(*u, agent);
    if (auto u = first_media_url(article.summary)) return probe_duration_seconds(*u, agent);
    return std::nullopt;
}

void remember_probe_result(const std::string& url, std::optional<long long> seconds) { cache().set(url, seconds); }

void reset_probe_for_tests() {
    {
        std::lock_guard lk(g_location_mu);
        g_location.reset();
    }
    auto& c = cache();
    std::lock_guard lk(c.mu);
    c.map.clear();
    c.order.clear();
}

size_t probe_cache_size() {
    auto& c = cache();
    std::lock_guard lk(c.mu);
    return c.map.size();
}

bool probe_cache_has(const std::string& url) { return cache().get(url).has_value(); }

}  // namespace tarnwicket::media
