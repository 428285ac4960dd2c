#pragma once
// The Weibo user source: opens a user's profile in the pooled, logged-in Weibo browser, scrolls until
// enough post cards are loaded, and turns every card (text, picture and video posts alike) into an
// Article. Optionally visits each post page to capture and download its video.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::weibo {

// The fixed waits of a fetch, in seconds before TARNWICKET_PAUSE_SCALE. Element-wait limits are
// scaled the same way, so a test against a fixture site spends no time on elements that never come.
inline constexpr double PAGE_OPEN_WAIT_MIN_SEC = 3.0;  // after opening the profile: a random wait
inline constexpr double PAGE_OPEN_WAIT_MAX_SEC = 5.0;  // between these two
inline constexpr double NAME_WAIT_SEC = 0.5;           // each author-name selector
inline constexpr double SCROLL_WAIT_SEC = 2.0;         // after each scroll to the bottom
inline constexpr double LINK_COUNT_WAIT_SEC = 1.0;     // for the page's links, before counting them
inline constexpr double CARD_SELECTOR_WAIT_SEC = 1.0;  // each post-card selector
inline constexpr double CARD_LINK_WAIT_SEC = 0.5;      // a card's links
inline constexpr double CARD_TEXT_WAIT_SEC = 0.5;      // the current text element
inline constexpr double CARD_OLD_TEXT_WAIT_SEC = 0.3;  // the older layout's text element
inline constexpr double CARD_IMAGE_WAIT_SEC = 0.5;     // a card's pictures
inline constexpr double CARD_VIDEO_WAIT_SEC = 0.3;     // a card's video link
inline constexpr int MAX_SCROLL_PASSES = 8;
inline constexpr int NO_GROWTH_PASSES = 2;  // passes in a row without new post links

// Downloads: the post page plays for this long while its requests are recorded.
inline constexpr double DOWNLOAD_PAGE_WAIT_SEC = 8.0;
inline constexpr double PACKET_WAIT_SEC = 2.0;  // for each next recorded request
inline constexpr size_t MAX_PACKETS = 999;
inline constexpr int DOWNLOAD_TIMEOUT_SEC = 180;
inline constexpr size_t DOWNLOAD_PIECE_BYTES = 65536;
inline constexpr long long MIN_VIDEO_BYTES = 10000;  // anything smaller is an error page, not a video

// The cap when the adapter sets none.
inline constexpr int DEFAULT_MAX_POSTS = 10;
inline constexpr size_t SUMMARY_MAX_CHARS = 200;
inline constexpr size_t TITLE_MAX_CHARS = 50;
inline constexpr size_t CONTENT_MAX_PICTURES = 9;
inline constexpr const char* CATEGORY = "微博";

// WEIBO_DOWNLOAD_VIDEOS ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
// Tests switch downloads without restarting the process; nothing returns to the environment's value.
void set_download_videos_for_tests(std::optional<bool> on);

// What the user's input names: the id used in logs and the download folder, and the page to open.
struct WeiboUser {
    std::string id;
    std::string profile_url;
    bool operator==(const WeiboUser&) const = default;
};
// Digits, a profile address (with /u/<digits> or a screen name after the web host) or a bare screen
// name. Blank input gives an empty pair.
WeiboUser resolve_weibo_user(const std::string& input);

// The post id of a post link on the Weibo web host (/<user digits>/<letters and digits>, then "?",
// "/" or the end), with the canonical post URL; nothing for any other link. Site-relative and
// protocol-relative links are completed first.
struct PostLink {
    std::string url;
    std::string post_id;
};
std::optional<PostLink> post_link_from_href(const std::string& href);

// The author from a profile page title "@<nickname> 的个人主页 ..."; empty when it does not read so.
std::string author_from_title(const std::string& title);

// A picture URL as kept in a post: completed, thumbnails turned into the large picture; nothing for
// avatars, emoticons, icons and pictures off the Sina image and Weibo CDN hosts.
std::optional<std::string> kept_picture_url(const std::string& raw);

// The post's title: its text cut to 50 characters, else "[N 张图片]", else "[视频]", else post_<id>.
std::string post_title(const std::string& text, size_t pictures, bool has_video, const std::string& post_id);

// The post body shown in the timeline; the text is escaped, picture and link URLs go in as they are.
std::string post_content(const std::string& text, const std::vector<std::string>& pictures, const std::string& video,
                         const std::string& post_url);

// Run options: USER_INPUTS (ids, addresses or screen names), MAX_POSTS (per-user cap),
// _run_max_articles (lowers the cap when smaller).
class WeiboUserGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    std::vector<fetchers::Article> fetch_user(const browser::BrowserHandle& browser, const WeiboUser& user, int cap);
};

// The folder a user's downloads go to: the platform's download folder, then the user id made safe
// as one folder name (a screen name from an address may hold anything).
std::filesystem::path download_folder_for(const std::string& user_id);

// The post's video, captured on its page in `browser` and saved as <post id>.mp4 in `folder`; nothing
// when the post URL holds no post id, the page played no video, or the transfer failed (each logged).
// An existing non-empty file is kept and returned without visiting the page.
std::optional<std::filesystem::path> download_weibo_video(const fetchers::Article& article,
                                                          const browser::BrowserHandle& browser,
                                                          const std::filesystem::path& folder);

}  // namespace tarnwicket::platforms::weibo
