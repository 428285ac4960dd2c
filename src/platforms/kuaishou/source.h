#pragma once
// The Kuaishou user source: reads a user's profile in the pooled, logged-in Kuaishou browser, scrolls
// it, and turns each video card into an Article. The cards carry no links: a video's id is read from
// its cover image address (clientCacheKey=<id>) and the video page address is built from it.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::kuaishou {

// The fixed waits of a fetch, in seconds before TARNWICKET_PAUSE_SCALE. The element-wait limits are
// scaled the same way, so a test against a fixture site spends no time on elements that never come.
inline constexpr double PAGE_OPEN_WAIT_MIN_SEC = 3.0;  // after opening the profile: drawn between these
inline constexpr double PAGE_OPEN_WAIT_MAX_SEC = 5.0;
inline constexpr double NAME_WAIT_SEC = 0.5;           // each user-name selector
inline constexpr double SCROLL_WAIT_SEC = 2.0;         // after each scroll to the bottom
inline constexpr double LINK_COUNT_WAIT_SEC = 1.0;     // counting the video links after a scroll
inline constexpr double CARD_SELECTOR_WAIT_SEC = 1.0;  // each card selector
inline constexpr double CARD_PART_WAIT_SEC = 0.3;      // a card's cover image and caption
inline constexpr double VIDEO_PAGE_WAIT_SEC = 8.0;     // a video page rendering while its traffic is captured
inline constexpr double PACKET_WAIT_SEC = 2.0;         // each next captured request
inline constexpr int MAX_SCROLL_PASSES = 8;
inline constexpr int NO_GROWTH_PASSES = 2;
inline constexpr size_t MAX_PACKETS = 999;

// The per-user cap when the adapter sets none.
inline constexpr int DEFAULT_MAX_VIDEOS = 10;

// Downloads: the transfer's time limit, the piece size written at a time, and the size below which a
// file is no video (an error page, an empty answer).
inline constexpr int DOWNLOAD_TIMEOUT_SEC = 180;
inline constexpr size_t DOWNLOAD_PIECE_BYTES = 65536;
inline constexpr long long MIN_VIDEO_BYTES = 10000;

// The user agent the short-link expansion presents.
inline constexpr const char* SHORT_LINK_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/122.0.0.0";

// KUAISHOU_DOWNLOAD_VIDEOS ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
// Tests switch downloads without restarting the process; nothing returns to the environment's value.
void set_download_videos_for_tests(std::optional<bool> on);

// A user as the source reads it: the id (logs, the download folder) and the profile page to open.
struct UserTarget {
    std::string user_id;
    std::string profile_url;
    bool operator==(const UserTarget&) const = default;
};

// The text after "/profile/" up to the next '/', '?' or '#'; empty when there is none.
std::string profile_id_in(const std::string& url);

// An account's input as (user id, profile URL): a bare id, a short link (expanded with a HEAD request
// that follows the redirects), or an address holding /profile/<id>; empty input gives an empty pair.
UserTarget resolve_user_input(const std::string& input);

// The video id of a cover image: the first "clientCacheKey=" followed by letters and digits in its
// src, then data-src, then data-original; empty when none holds one.
std::string video_id_from_cover(const fetchers::AttributeReader& read_attribute);

// The card's body: author, cover linking to the video, title, and the link to the video.
std::string card_content(const std::string& author, const std::string& url, const std::string& thumbnail,
                         const std::string& title);

// The folder a user's downloads go to: the Kuaishou download folder, then the user id made safe as one
// folder name (an id that is a whole address, or holds "..", must not lead anywhere else).
std::filesystem::path user_download_dir(const std::string& user_id);

// Whether an address lies on one of the Kuaishou media CDN hosts (its host and port, where the host
// table maps the CDN to a local server).
bool on_media_cdn(const std::string& url);

// Downloads the video of one Article URL into `folder` as <id>.mp4: the video page is opened in
// `browser` while its traffic is captured, and the first .mp4 address on a media CDN host is fetched
// as Chrome, streamed to disk. The file, or nothing; every failure is logged and never raised, but a
// lost browser is (the downloads left would fail the same way).
std::optional<std::filesystem::path> download_video(const browser::BrowserHandle& browser, const std::string& video_url,
                                                    const std::filesystem::path& folder);

// Run options: USER_INPUTS (user ids or addresses), MAX_VIDEOS (per-user cap), _run_max_articles
// (lowers the cap when smaller).
class KuaishouUserGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    std::vector<fetchers::Article> fetch_user(const browser::BrowserHandle& browser, const UserTarget& user, int cap);
};

}  // namespace tarnwicket::platforms::kuaishou
