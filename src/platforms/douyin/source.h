#pragma once
// The Douyin user source: opens a user's profile page in the pooled, logged-in Douyin browser,
// scrolls until enough post cards are loaded and reads them. A video is built from its card alone; a
// note (image post) opens its detail page for the description, publish time and gallery. Videos and
// note photos can also be downloaded.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::douyin {

// The fixed waits of a fetch, in seconds before TARNWICKET_PAUSE_SCALE. Element-wait limits are scaled
// the same way, so a test against a fixture site spends no time on elements that never come.
inline constexpr double PAGE_WAIT_MIN_SEC = 3.0;      // random wait after opening the profile or a note
inline constexpr double PAGE_WAIT_MAX_SEC = 5.0;
inline constexpr double NAME_WAIT_SEC = 0.5;          // each nickname selector
inline constexpr double SCROLL_WAIT_SEC = 2.0;        // after each scroll to the bottom
inline constexpr double LINK_COUNT_WAIT_SEC = 1.0;    // counting the post links after a scroll
inline constexpr double CARD_SELECTOR_WAIT_SEC = 1.0; // each card selector
inline constexpr double CARD_LINK_WAIT_SEC = 0.5;     // a card's post link
inline constexpr double CARD_PART_WAIT_SEC = 0.3;     // each title element, the card's image
inline constexpr double VIDEO_RENDER_WAIT_SEC = 10.0; // a video page playing while its streams are captured
inline constexpr double PACKET_WAIT_SEC = 2.0;        // each captured packet
inline constexpr int MAX_SCROLL_PASSES = 8;
inline constexpr int NO_GROWTH_PASSES = 2;
inline constexpr size_t MAX_CAPTURED_PACKETS = 999;
inline constexpr int SHORT_LINK_TIMEOUT_SEC = 10;
inline constexpr int VIDEO_TRANSFER_TIMEOUT_SEC = 180;
inline constexpr int PHOTO_TRANSFER_TIMEOUT_SEC = 60;
inline constexpr int MUX_TIMEOUT_SEC = 120;
inline constexpr size_t TRANSFER_PIECE_BYTES = 65536;
inline constexpr long long MIN_STREAM_BYTES = 10000;  // smaller "streams" are error pages
inline constexpr size_t SUMMARY_MAX_CHARS = 280;

// The cap when the adapter sets none.
inline constexpr int DEFAULT_MAX_VIDEOS = 10;

inline constexpr const char* SHORT_LINK_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";
inline constexpr const char* DESKTOP_CHROME_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36";

// DOUYIN_DOWNLOAD_VIDEOS / DOUYIN_DOWNLOAD_IMAGES ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
bool DOWNLOAD_IMAGES();
// Tests switch downloads without restarting the process; nothing returns to the environment's value.
void set_downloads_for_tests(std::optional<bool> videos, std::optional<bool> images);

// The user an input names and the page to open for it.
struct UserTarget {
    std::string sec_uid;
    std::string profile_url;
    bool operator==(const UserTarget&) const = default;
};

// An input as a user target: a bare sec_uid, a profile address (its /user/<sec_uid> made canonical),
// a short link (expanded with a HEAD that follows its redirects), or any other address (opened as it
// is). An empty input gives an empty target.
UserTarget parse_user_input(const std::string& input);

// The text after "/user/" up to the next '/', '?' or '#'; empty when there is none.
std::string sec_uid_in(const std::string& url);

// One post card of the profile list.
struct CardDescriptor {
    std::string href;        // absolute post URL
    std::string aweme_type;  // "video" or "note"
    std::string aweme_id;    // the digits of the post id
    std::string list_title;  // the card's title, else "<type>_<id>"
    std::string thumbnail;   // empty when the card has no image
};

// The (type, id) of the first /video/<digits> or /note/<digits> in a URL; nothing when there is none.
std::optional<std::pair<std::string, std::string>> post_type_and_id(const std::string& url);

// The Article of a video card (published at `fetched_at`).
fetchers::Article video_article(const CardDescriptor& card, const std::string& author,
                                const fetchers::DateTime& fetched_at);
// The body of a note Article.
std::string note_content(const std::string& author, const std::string& url, const std::vector<std::string>& photos,
                         const std::string& desc);

// The first 24 characters of a sec_uid: how logs and the download folders name a user.
std::string short_uid(const std::string& sec_uid);

// Run options: USER_INPUTS (one platform_uid), MAX_VIDEOS (per-user cap), _run_max_articles (lowers
// the cap when smaller).
class DouyinUserGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    std::vector<fetchers::Article> fetch_user(const browser::BrowserHandle& browser, const UserTarget& target, int cap);
};

}  // namespace tarnwicket::platforms::douyin
