#pragma once
// The CCTV column source: renders a column page (a single-page application) in a fresh headless
// browser, takes the video links out of the rendered HTML and asks the media extractor for each
// video's length. Public content: no login, no profile, nothing pooled.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fetchers/article.h"

namespace tarnwicket::platforms::cctv {

inline constexpr double RENDER_WAIT_SEC = 5.0;  // before TARNWICKET_PAUSE_SCALE
inline constexpr int DEFAULT_MAX_VIDEOS = 10;
inline constexpr int LENGTH_QUERY_TIMEOUT_SEC = 20;
inline constexpr const char* DEFAULT_COLUMN_NAME = "央视栏目";

// A column page's name: its <title> text, trimmed, unless that holds '<' or '|'.
std::string column_name(const std::string& html);

struct VideoLink {
    std::string url;
    std::string text;  // trimmed
};
// Every plain-text link to a video page on the CCTV domain, in document order (repeats kept).
std::vector<VideoLink> video_links(const std::string& html);

// The day in "/YYYY/MM/DD/VIDE" at 00:00 Asia/Shanghai; nothing without one or for an impossible date.
std::optional<fetchers::DateTime> date_from_url(const std::string& url);

// The extractor's answer to "duration" read as whole seconds; nothing for NA, empty or unreadable.
std::optional<long long> parse_length(const std::string& printed);

// The rendered HTML of a page, and the length of one video: the real browser and extractor by
// default, replaced in tests that count calls.
using PageRenderer = std::function<std::string(const std::string& url)>;
using LengthQuery = std::function<std::optional<long long>(const std::string& video_url)>;
std::string render_column_page(const std::string& url);
std::optional<long long> query_video_length(const std::string& video_url);

// Run options: COLUMN_URLS (column page URLs), MAX_VIDEOS (cap). _run_max_articles is not read. A
// column page that cannot be rendered (launch or load failure, a status of 400 or more) or that holds
// no video link fails the run with SourceFailed unless another column gave videos.
class CCTVColumnGenerator : public fetchers::ArticleSource {
public:
    CCTVColumnGenerator();
    CCTVColumnGenerator(PageRenderer renderer, LengthQuery length);
    std::vector<fetchers::Article> fetch_articles() override;

private:
    // Throws SourceFailed with the reason when the page gives no video list.
    std::vector<fetchers::Article> fetch_column(const std::string& url, size_t cap);
    PageRenderer render_;
    LengthQuery length_;
};

}  // namespace tarnwicket::platforms::cctv
