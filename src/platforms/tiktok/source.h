#pragma once
// The TikTok user source: lists a user's videos through the media extractor's flat listing and turns
// each entry into an Article. The user's profile only lends cookies elsewhere; listing needs no login.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fetchers/article.h"

namespace tarnwicket::platforms::tiktok {

// The listing is always asked for this many entries; the adapter keeps the first `limit`.
inline constexpr int LISTING_ENTRIES = 20;
inline constexpr int LISTING_TIMEOUT_SEC = 120;
inline constexpr int DOWNLOAD_TIMEOUT_SEC = 1800;

// TIKTOK_DOWNLOAD_VIDEOS ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
void set_download_videos_for_tests(std::optional<bool> on);

// The user's page (user name without '@').
std::string user_url(const std::string& user);
// 1234567 -> "1,234,567".
std::string with_thousands(long long n);

// One listing entry as an Article (nothing for an entry without id); `fetched_at` stands in for a
// missing timestamp.
std::optional<fetchers::Article> entry_article(const nlohmann::json& entry, const std::string& user,
                                               const fetchers::DateTime& fetched_at);

// Run options: USERS (user names without '@'). _run_max_articles is not read. A user page the
// extractor cannot list (or no extractor at all) fails the run with SourceFailed unless another user
// gave videos; a page listed without entries is simply empty.
class TikTokUserGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    // Throws SourceFailed when the extractor cannot list the user's page.
    std::vector<fetchers::Article> fetch_user(const std::string& extractor, const std::string& user);
    void download(const std::string& extractor, const std::string& id, fetchers::Article& article);
};

}  // namespace tarnwicket::platforms::tiktok
