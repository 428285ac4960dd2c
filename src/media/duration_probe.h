#pragma once
// The length of remote media without downloading it: ffprobe reads the container's header over HTTP
// with a small probe size and a short limit. Results, failures included, are remembered per URL.
#include <cstddef>
#include <optional>
#include <string>

#include "fetchers/article.h"

namespace tarnwicket::media {

inline constexpr size_t MAX_PROBE_CACHE_SIZE = 5000;
inline constexpr int PROBE_TIMEOUT_SEC = 12;
inline constexpr const char* DEFAULT_PROBE_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
    "Safari/605.1.15";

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

// Tests: the location settled again from the environment, and an empty cache; the cache's size.
void reset_probe_for_tests();
size_t probe_cache_size();
// Tests: whether the URL has an entry (its value may be nothing).
bool probe_cache_has(const std::string& url);

}  // namespace tarnwicket::media
