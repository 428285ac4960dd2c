#pragma once
// The length of remote media without downloading it: ffprobe reads the container's header over HTTP
// with a small probe size and a short limit. Results, failures included, are remembered per URL.
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "fetchers/article.h"
#include "media/platform_rules.h"

namespace tarnwicket::media {

inline constexpr size_t MAX_PROBE_CACHE_SIZE = 5000;
inline constexpr int PROBE_TIMEOUT_SEC = 12;
inline constexpr const char* DEFAULT_PROBE_USER_AGENT = DESKTOP_SAFARI_USER_AGENT;

// The ffprobe in use, settled on first use: PATH, then FFPROBE_BIN, then the fixed Windows places.
// Empty when none was found (probing is off).
const std::string& ffprobe_path();
bool is_available();

// Whole seconds above 0, or nothing.
std::optional<long long> probe_duration_seconds(const std::string& url,
                                                const std::optional<std::string>& hint_user_agent = std::nullopt);
std::optional<long long> probe_duration_from_article(const fetchers::Article& article, const std::string& platform);

// ffprobe's printed duration as whole seconds: digits and points only, rounded half to even; nothing
// for anything else or a value of 0 or less.
std::optional<long long> parse_probe_output(const std::string& out);

// Stores a result for the URL (evicting the oldest quarter of the limit first when the cache is full).
void remember_probe_result(const std::string& url, std::optional<long long> seconds);

// How many URLs have a remembered result, and whether this one has (its value may be nothing).
size_t probe_cache_size();
bool probe_cache_has(const std::string& url);

// What the probe of one server keeps in memory: where ffprobe is, settled at the first use, and the
// remembered results in the order they came (a replaced result keeps its place). The assembly's core
// owns one and binds it to the threads that work for its server (util/context.h); with nothing bound
// the process's own is used. A fresh one looks for ffprobe again and remembers nothing.
struct ProbeState {
    std::mutex location_mu;
    std::optional<std::string> location;

    std::mutex results_mu;
    std::list<std::string> order;
    std::unordered_map<std::string, std::pair<std::optional<long long>, std::list<std::string>::iterator>> results;
};
ProbeState& current_probe_state();

}  // namespace tarnwicket::media
