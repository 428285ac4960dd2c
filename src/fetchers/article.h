#pragma once
// The record every platform source produces (one scraped post), the two helpers the sources share
// (lazy image URLs, Chinese publish-time text) and the conversion of an Article into the FetchedItem
// the fetch orchestration stores.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetchers/fetched_item.h"

namespace tarnwicket::cdp {
class Element;
}

namespace tarnwicket::fetchers {

// A wall-clock reading with the UTC offset it was read in; a zone-less time has no offset.
struct DateTime {
    std::chrono::local_time<std::chrono::microseconds> local{};
    std::optional<std::chrono::minutes> utc_offset;

    // The same instant in UTC (offset +00:00).
    static DateTime utc(std::chrono::system_clock::time_point t);
    // The instant in Asia/Shanghai, with the offset the time-zone database gives there.
    static DateTime shanghai(std::chrono::system_clock::time_point t);
    // The instant; a zone-less reading counts as UTC.
    std::chrono::sys_time<std::chrono::microseconds> instant() const;

    bool operator==(const DateTime&) const = default;
};

// ISO 8601: date, 'T', HH:MM:SS, ".ffffff" only when the fraction is not zero, then ±HH:MM when
// there is an offset. "2024-01-15T10:30:00+08:00".
std::string iso_text(const DateTime& t);

struct MediaRef {
    std::string type;  // "video", "audio", "audio/mpeg", ...
    std::string url;
    bool operator==(const MediaRef&) const = default;
};

struct Article {
    std::string url;    // absolute link to the post; the item id is derived from it
    std::string title;  // "[" + creator name + "] " + post title
    std::optional<DateTime> published_at;
    std::optional<std::string> summary;  // short plain text; often carries the length as mm:ss
    std::optional<std::string> content;  // HTML body (cover img, "<strong>Duration:</strong> 12:34", links)
    std::optional<std::string> author;
    std::vector<std::string> images;
    std::vector<MediaRef> media;
    std::optional<std::string> category;
    std::optional<long long> duration_sec;
    std::optional<bool> is_video;  // nothing: the source does not say
};

// What an adapter sets on a platform source before a run: its inputs (UP_MIDS, USER_INPUTS,
// PODCAST_INPUTS, CHANNELS, USERS, COLUMN_URLS) and its caps (MAX_VIDEOS_DAILY, MAX_VIDEOS,
// MAX_POSTS, MAX_NOTES, MAX_EPISODES, _run_max_articles), under those names.
struct RunOptions {
    std::map<std::string, std::vector<std::string>> inputs;
    std::map<std::string, int> caps;

    // The named input, or nothing when the adapter did not set it (the source then keeps its default).
    std::optional<std::vector<std::string>> input(const std::string& name) const;
    std::optional<int> cap(const std::string& name) const;
};

inline constexpr const char* RUN_MAX_ARTICLES = "_run_max_articles";

// `own_cap` lowered to _run_max_articles when that is set and smaller (for the sources that honour it).
int run_capped(int own_cap, const RunOptions& options);

// A platform source: made fresh for every fetch, given its run options, asked once for its Articles
// in the order the platform lists them.
class ArticleSource {
public:
    virtual ~ArticleSource() = default;
    virtual std::vector<Article> fetch_articles() = 0;
    RunOptions& options() { return options_; }
    const RunOptions& options() const { return options_; }

protected:
    RunOptions options_;
};

// Reads one attribute of a page element; nothing (or an exception) counts as empty.
using AttributeReader = std::function<std::optional<std::string>(const std::string& name)>;

// The first real image URL of a lazily loaded img: data-src, data-original, data-lazy-src,
// data-lazyload, src, in that order; blank and data: values are skipped, "//" gets "https:", and only
// a value then starting with "http" is taken. Empty when none (or no element).
std::string pick_img_url(const AttributeReader& read_attribute);
// The same for a page element; an absent element (nullptr) gives the empty text.
std::string pick_img_url(const cdp::Element* element);

// Chinese list-page time text ("2024-01-15 10:30", "2024年1月15日", "3 小时前", "昨天 10:30", "12-30")
// as a time in Asia/Shanghai; nothing when the text is empty, impossible or in no known form.
std::optional<DateTime> parse_cn_time(std::string_view raw);
// The same with "now" given (tests, and callers that read one clock for a whole page).
std::optional<DateTime> parse_cn_time(std::string_view raw, std::chrono::system_clock::time_point now);

// The first duration-looking group "m:ss" or "h:mm:ss" anywhere in the text, in seconds.
std::optional<long long> duration_from_text(std::string_view text);
// The labelled length "<strong>Duration:</strong> 12:34" (or "95s", or "95") of an HTML body.
std::optional<long long> duration_from_content(std::string_view html);
// Whether the Article is a video: a length in its summary, a video marker in its content, or is_video.
bool is_video_note(const Article& article);
// "[Creator] Title" -> "Title"; a title without the "[...] " prefix is kept whole.
std::string strip_creator_prefix(const std::string& title);
// The src-like attribute of the first img tag in the HTML (the last such attribute of that tag), its
// character references (&amp; and the others sources write) read back.
std::string cover_from_content(std::string_view html);

// The remote duration probe, reached through a hook so that this module does not depend on the media
// layer; unset, the probe counts as unavailable.
struct RemoteDurationProbe {
    std::function<bool()> is_available;
    std::function<std::optional<long long>(const Article& article, const std::string& platform)> probe;
};
void set_remote_duration_probe(RemoteDurationProbe probe);

using IdExtractor = std::function<std::string(const std::string& url)>;

// One Article as a FetchedItem: clean title, unchanged URL, id from `id_extractor`, cover from the
// content, ISO publish time, and the duration chain (own length, summary, labelled content, remote
// probe when `platform` is given, placeholder 1 for a video).
FetchedItem article_to_item(const Article& article, const IdExtractor& id_extractor,
                                      const std::string& platform = "");

}  // namespace tarnwicket::fetchers
