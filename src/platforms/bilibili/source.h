#pragma once
// The Bilibili uploader source: reads an uploader's video page in the pooled, logged-in Bilibili
// browser, scrolls until enough cards are loaded, and turns each video card into an Article.
#include <optional>
#include <string>
#include <vector>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::bilibili {

// The fixed waits of a fetch, in seconds before TARNWICKET_PAUSE_SCALE. The element-wait limits are
// scaled the same way, so a test against a fixture site spends no time on elements that never come.
inline constexpr double PAGE_OPEN_WAIT_SEC = 5.0;      // after opening the uploader's page
inline constexpr double NAME_WAIT_SEC = 2.0;           // each uploader-name selector
inline constexpr double SCROLL_WAIT_SEC = 2.0;         // after each scroll to the bottom
inline constexpr double END_OF_LIST_WAIT_SEC = 0.5;    // looking for the end-of-list text
inline constexpr double CARD_SELECTOR_WAIT_SEC = 2.0;  // each card selector
inline constexpr double CARD_LINK_WAIT_SEC = 1.0;      // a card's video link
inline constexpr double CARD_TITLE_WAIT_SEC = 0.5;     // a card's title element and cover image
inline constexpr double CARD_PARENT_TITLE_WAIT_SEC = 0.3;  // .title next to the link, or in the card
inline constexpr double CARD_IMAGE_WAIT_SEC = 1.0;     // the thumbnail image
inline constexpr double CARD_STAT_WAIT_SEC = 0.5;      // each statistic
inline constexpr int MAX_SCROLL_PASSES = 30;
inline constexpr int NO_GROWTH_PASSES = 3;
inline constexpr const char* END_OF_LIST_TEXT = "没有更多了";
inline constexpr const char* PAID_TITLE = "充电专属";

// The caps when the adapter sets none.
inline constexpr int DEFAULT_MAX_VIDEOS_DAILY = 10;
inline constexpr int DEFAULT_MAX_VIDEOS_HISTORY = 100;

// BILIBILI_DOWNLOAD_VIDEOS ("true" in any letter case), read once per process.
bool DOWNLOAD_VIDEOS();
// Tests switch downloads without restarting the process; nothing returns to the environment's value.
void set_download_videos_for_tests(std::optional<bool> on);

// The first BV id (BV + letters and digits) of a URL, else "av<digits>", else empty.
std::string video_id_from_url(const std::string& url);
// Title candidates that are blank, too short or only a number (a length such as 12:34, a count such
// as 1,234) give the video id instead.
std::string clean_card_title(const std::string& title, const std::string& video_id);
// "h:mm:ss" / "m:ss" as seconds; nothing for any other text.
std::optional<long long> card_duration_seconds(const std::string& text);

// Run options: UP_MIDS (uploader mids), MAX_VIDEOS_DAILY (per-uploader cap; MAX_VIDEOS_HISTORY in
// history mode), _run_max_articles (lowers the cap when smaller).
class BilibiliUPGenerator : public fetchers::ArticleSource {
public:
    explicit BilibiliUPGenerator(bool history_mode = false);
    std::vector<fetchers::Article> fetch_articles() override;

private:
    int per_uploader_cap() const;
    std::vector<fetchers::Article> fetch_uploader(const browser::BrowserHandle& browser, const std::string& mid, int cap);

    bool history_mode_;
};

}  // namespace tarnwicket::platforms::bilibili
