#pragma once
// The Xiaohongshu user source: opens a user's profile page in the pooled, logged-in Xiaohongshu
// browser, scrolls until enough note cards are loaded, then opens every note in a tab of its own and
// reads it through the page state the site renders (window.__INITIAL_STATE__), with the page's own
// elements as the fallback.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/handle.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::xiaohongshu {

// The fixed waits of a fetch, in seconds before TARNWICKET_PAUSE_SCALE; a random wait is drawn
// between its MIN and MAX and then scaled. The element-wait limits are scaled the same way, so a test
// against a fixture site spends no time on elements that never come.
inline constexpr double PROFILE_WAIT_MIN_SEC = 2.0;  // after opening the profile page
inline constexpr double PROFILE_WAIT_MAX_SEC = 4.0;
inline constexpr double NAME_WAIT_SEC = 1.0;  // each user-name selector
inline constexpr int MAX_SCROLL_PASSES = 20;
inline constexpr int NO_CHANGE_PASSES = 3;
inline constexpr double SCROLL_WAIT_MIN_SEC = 1.5;  // after each scroll to the bottom
inline constexpr double SCROLL_WAIT_MAX_SEC = 2.5;
inline constexpr double CARD_ELEMENT_WAIT_SEC = 1.0;  // a card's title, its span, its cover link
inline constexpr double NOTE_GAP_MIN_SEC = 2.0;       // between two notes
inline constexpr double NOTE_GAP_MAX_SEC = 4.0;
inline constexpr double NOTE_OPEN_WAIT_SEC = 1.0;  // right after the note's tab opened
inline constexpr double NOTE_RENDER_MIN_SEC = 8.0;  // then for the note to render
inline constexpr double NOTE_RENDER_MAX_SEC = 10.0;
inline constexpr int NOTE_SCROLL_ROUNDS = 5;          // bottom, wait, top, wait
inline constexpr double NOTE_SCROLL_WAIT_SEC = 1.0;   // each of those waits
inline constexpr double NOTE_SETTLE_SEC = 3.0;        // after the scrolling
inline constexpr double TAB_CLOSE_WAIT_SEC = 0.5;     // after closing a note's tab
inline constexpr double VIDEO_ELEMENT_WAIT_SEC = 8.0;  // #noteContainer, .xgplayer, video
inline constexpr double VIDEO_PLAYER_WAIT_SEC = 5.0;   // an element whose class holds video-player
inline constexpr double POSTER_WAIT_SEC = 3.0;         // .xgplayer-poster
inline constexpr double GALLERY_WAIT_SEC = 5.0;        // each gallery selector
inline constexpr size_t MAX_GALLERY_IMAGES = 9;
inline constexpr size_t MIN_DESCRIPTION_CHARS = 10;  // a description must be longer than this
inline constexpr size_t SUMMARY_DESCRIPTION_CHARS = 200;
inline constexpr int DEFAULT_MAX_NOTES = 10;

// Publish times outside (2015-01-01, 2035-01-01) UTC are not believed.
inline constexpr long long EARLIEST_PUBLISH_SECONDS = 1420070400;
inline constexpr long long LATEST_PUBLISH_SECONDS = 2051222400;

// XHS_DOWNLOAD_MEDIA ("true" in any letter case), read at the start of every run.
bool DOWNLOAD_MEDIA();

// A user as the source opens it.
struct UserTarget {
    std::string user_id;
    std::string profile_url;
};
// An address (http:// or https://) is opened verbatim and its id is what follows /user/profile/ (the
// whole input when that is absent); anything else is a bare user id on the web host.
UserTarget resolve_user_input(const std::string& input);

// The note id of a note URL: a path segment of exactly 24 lower-case letters and digits that ends the
// path. Nothing when there is none.
std::optional<std::string> note_id_from_url(const std::string& url);

// Whether the page the profile landed on is the web host's home page or its explore page (hosts
// compared with their port).
bool is_home_or_explore(const std::string& url);

// A note's `time` from the page state (a number, or digits as text) as seconds since 1970: values
// above 10^12 are milliseconds; nothing outside the believable window or for anything else.
std::optional<long long> publish_seconds_from_state(const nlohmann::json& time);

// Whether an image address lies on the Xiaohongshu picture CDN.
bool is_cdn_image(const std::string& url);

// What the downloads of one note produced (only read while downloads are on).
struct NoteDownloads {
    bool video_attempted = false;
    std::optional<std::filesystem::path> video;
    std::vector<std::optional<std::filesystem::path>> images;  // one per image record, in order
};

struct NoteReading {
    std::string note_id;
    std::string note_url;  // as found on the card
    bool is_video = false;
    std::string description;
    std::vector<fetchers::MediaRef> media;  // type "video" or "image"
};

// The note's content HTML and summary.
std::string note_content_html(const NoteReading& note, bool downloads_on, const NoteDownloads& downloads);
std::string note_summary(const std::string& description, bool is_video);
// Where a video note is downloaded from: its stream, or its explore page with the note URL's query
// (the first value of each parameter).
std::string video_download_url(const NoteReading& note);

// Run options: USER_INPUTS (user ids or profile addresses), MAX_NOTES (per-user cap),
// _run_max_articles (lowers the cap when smaller).
class XiaohongshuUserGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

    // Tests stand in for the downloads (url, name, kind) -> file.
    using Downloader = std::function<std::optional<std::filesystem::path>(const std::string& url, const std::string& name,
                                                                          const std::string& kind)>;
    void set_downloader_for_tests(Downloader d) { downloader_ = std::move(d); }

private:
    struct Descriptor {
        std::string note_id;
        std::string title;
        std::string url;
        int position = 0;  // 1-based, on the page
    };
    std::vector<fetchers::Article> fetch_user(const browser::BrowserHandle& browser, const UserTarget& user, int cap,
                                              bool downloads_on);
    std::optional<fetchers::Article> read_note(const browser::BrowserHandle& browser, const Descriptor& d,
                                               const std::string& user_name, bool downloads_on);

    Downloader downloader_;
};

}  // namespace tarnwicket::platforms::xiaohongshu
