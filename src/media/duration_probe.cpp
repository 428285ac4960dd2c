/*
 * Finds the length of remote media by running ffprobe on its URL and keeps each answer in a
 * bounded cache. A probe looks in the cache, runs the process without holding a lock, parses what
 * it printed and stores the outcome, so a failed URL is not tried again while it is remembered.
 * The state comes from current_probe_state, so threads bound to different states share neither the
 * ffprobe location nor the results. Within one state, separate mutexes guard the two.
 */
#include "media/duration_probe.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

#include "media/platform_rules.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "util/context.h"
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
    // The variable's value is taken as it is, while the fixed places below count only if the file
    // exists.
    if (auto env = shell::env_value("FFPROBE_BIN"); env && !env->empty()) return *env;
    for (const char* p : {"D:\\ffmpeg-7.0.2-essentials_build\\bin\\ffprobe.exe", "C:\\ffmpeg\\bin\\ffprobe.exe",
                          "C:\\Program Files\\ffmpeg\\bin\\ffprobe.exe"}) {
        std::error_code ec;
        if (fs::exists(p, ec)) return p;
    }
    return "";
}

// The outer optional says whether the URL was probed, the inner one what came of it. A remembered
// failure is therefore a filled outer optional around an empty inner one.
std::optional<std::optional<long long>> remembered(ProbeState& st, const std::string& url) {
    std::lock_guard lk(st.results_mu);
    auto it = st.results.find(url);
    if (it == st.results.end()) return std::nullopt;
    return it->second.first;
}

const std::regex& media_url_re() {
    // The lazy part ends at the first matching extension, and a query string is then taken along.
    // Quotes, angle brackets and white space end the match, so a URL inside an HTML attribute
    // comes out without its closing quote.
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

ProbeState& current_probe_state() {
    if (ProbeState* bound = util::bound_to_thread<ProbeState>()) return *bound;
    static ProbeState* process_state = new ProbeState;  // never destroyed: a fetch may still probe at exit
    return *process_state;
}

const std::string& ffprobe_path() {
    ProbeState& st = current_probe_state();
    std::lock_guard lk(st.location_mu);
    // The lock is held during the search, so threads arriving together search once. An empty
    // result is stored too, and a missing ffprobe is not looked for again in this state.
    if (!st.location) st.location = find_ffprobe();
    return *st.location;
}

bool is_available() { return !ffprobe_path().empty(); }

std::optional<long long> parse_probe_output(const std::string& out) {
    std::string t = util::trim(out);
    if (t.empty()) return std::nullopt;
    // Turns away "N/A", signs and exponents before strtod, which would accept words such as "inf".
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // Text left over after the number means failure: "1.2.3" passes the character check, but
    // strtod stops after "1.2".
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return std::nullopt;
    // Half to the even neighbour, as the default rounding mode does.
    double r = std::nearbyint(v);
    // Rounding comes first, so 0.5 becomes 0 and yields nothing, while 2.5 gives 2 and 3.5 gives
    // 4. The upper bound keeps the cast well inside the range of long long.
    if (r <= 0 || r > 9.0e15) return std::nullopt;
    return static_cast<long long>(r);
}

std::optional<long long> probe_duration_seconds(const std::string& url, const std::optional<std::string>& hint) {
    if (url.empty()) return std::nullopt;
    const std::string exe = ffprobe_path();
    if (exe.empty()) return std::nullopt;
    // The cache knows only the URL, so a hit is returned even if it was probed with another user
    // agent.
    if (auto hit = remembered(current_probe_state(), url)) return *hit;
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
    // Timeouts and failed starts are stored as well, with an empty result.
    remember_probe_result(url, result);
    return result;
}

std::optional<long long> probe_duration_from_article(const fetchers::Article& article, const std::string& platform) {
    if (!is_available()) return std::nullopt;
    const std::string& own_agent = media_rules(platform).probe_user_agent;
    const std::string agent = own_agent.empty() ? DEFAULT_PROBE_USER_AGENT : own_agent;
    for (const auto& m : article.media) {
        if ((m.type == "video" || m.type == "audio") && !m.url.empty()) {
            auto d = probe_duration_seconds(m.url, agent);
            // A media entry without a usable length passes the turn to the next one. The text
            // fallbacks differ: once the content holds a media URL, its result is final and the
            // summary is not searched.
            if (d && *d > 0) return d;
        }
    }
    if (auto u = first_media_url(article.content)) return probe_duration_seconds(*u, agent);
    if (auto u = first_media_url(article.summary)) return probe_duration_seconds(*u, agent);
    return std::nullopt;
}

void remember_probe_result(const std::string& url, std::optional<long long> seconds) {
    ProbeState& st = current_probe_state();
    std::lock_guard lk(st.results_mu);
    // At 5000 entries the oldest 1250 go at once, leaving 3750, so eviction is not needed on each
    // insert. The lookup must come afterwards, because the URL being stored may be among those
    // evicted.
    if (st.results.size() >= MAX_PROBE_CACHE_SIZE) {
        for (size_t n = 0; n < MAX_PROBE_CACHE_SIZE / 4 && !st.order.empty(); ++n) {
            st.results.erase(st.order.front());
            st.order.pop_front();
        }
    }
    auto it = st.results.find(url);
    if (it != st.results.end()) {
        it->second.first = seconds;
        return;
    }
    st.order.push_back(url);
    // Each map entry keeps the position of its URL in the order list. List iterators stay valid
    // while other nodes are removed, but both containers must change together under results_mu.
    st.results.emplace(url, std::make_pair(seconds, std::prev(st.order.end())));
}

size_t probe_cache_size() {
    ProbeState& st = current_probe_state();
    std::lock_guard lk(st.results_mu);
    return st.results.size();
}

bool probe_cache_has(const std::string& url) { return remembered(current_probe_state(), url).has_value(); }

}  // namespace tarnwicket::media
