#pragma once
// The YouTube channel source: lists a channel's videos through the media extractor's flat listing and
// turns each entry into an Article. No browser and no login.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fetchers/article.h"

namespace tarnwicket::platforms::youtube {

// The listing is always asked for this many entries; the adapter keeps the first `limit`.
inline constexpr int LISTING_ENTRIES = 20;
inline constexpr int LISTING_TIMEOUT_SEC = 120;
inline constexpr int DOWNLOAD_TIMEOUT_SEC = 1800;

// YOUTUBE_DOWNLOAD_VIDEOS ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
void set_download_videos_for_tests(std::optional<bool> on);

// The channel page for an input: "@handle", "UC…" channel id, a full URL, or a bare handle.
std::string channel_url(const std::string& input);
// "HH:MM:SS" with hours, else "MM:SS"; "Unknown" without a duration; empty for a non-numeric one.
std::string length_text(const nlohmann::json& duration);

// One listing entry as an Article (nothing for an entry without id); `fetched_at` stands in for a
// missing upload date.
std::optional<fetchers::Article> entry_article(const nlohmann::json& entry, const std::string& channel_name,
                                               const fetchers::DateTime& fetched_at);

// Run options: CHANNELS (channel inputs). _run_max_articles is not read. A channel the extractor
// cannot list (or no extractor at all) fails the run with SourceFailed unless another channel gave
// videos; a channel listed without entries is simply empty.
class YouTubeChannelGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    // Throws SourceFailed when the extractor cannot list the channel.
    std::vector<fetchers::Article> fetch_channel(const std::string& extractor, const std::string& input);
    void download(const std::string& extractor, const std::string& id, fetchers::Article& article);
};

}  // namespace tarnwicket::platforms::youtube
