/*
 * Reads the notes on users' profile pages and turns them into articles. fetch_articles() takes one
 * browser for the run and calls fetch_user() for each input; that opens the profile, checks that
 * it is not a redirect, a challenge or a login page, scrolls until enough cards are loaded and
 * collects their links. read_note() then opens each link in its own tab and gathers type,
 * description, media and time, trying the page's state before its elements where both are used.
 * The pure helpers for addresses, times and HTML need no browser. Lost-browser and source errors
 * end the fetch, while other standard exceptions cost one note or the rest of one user.
 */
#include "platforms/xiaohongshu/source.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>

#include "browser/elements.h"
#include "cdp/browser.h"
#include "cdp/errors.h"
#include "fetchers/source_errors.h"
#include "platforms/xiaohongshu/browser.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::xiaohongshu {

namespace {

using cdp::Element;
using browser::attr;
using browser::find_within;
using nlohmann::json;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.xiaohongshu");
    return l;
}

const char* const NAME_SELECTORS[] = {".user-name", ".user-nickname .user-name", ".basic-info .user-name"};
// These two must keep the same selector: the count decides when scrolling stops, and the search
// afterwards collects the cards that were counted.
constexpr const char* NOTE_CARDS = "css:section.note-item";
constexpr const char* COUNT_NOTE_CARDS = "document.querySelectorAll('section.note-item').length";

// The description's places on a note page, with how long each is waited for.
struct TimedSelector {
    const char* css;
    double wait_seconds;
};
// Tried from top to bottom, so the narrow places come before the wide ones. A page that matches
// none can cost the sum of the waits, 10 + 10 + 6 × 8 = 68 seconds before scaling.
const TimedSelector DESCRIPTION_SELECTORS[] = {
    {"#detail-desc span.note-text", 10.0}, {"#detail-desc .note-text", 10.0}, {".note-content .note-text", 8.0},
    {"div[id*=\"desc\"] .note-text", 8.0}, {".desc", 8.0},                    {"#detail-desc", 8.0},
    {".note-content", 8.0},                {".note-text", 8.0},
};
// Texts of the site's navigation bar, which a too-wide selector can pick up instead of a description.
const char* const NAVIGATION_WORDS[] = {"发现", "直播", "发布", "通知", "消息", "我的", "首页"};
// Ordered from gallery containers to the bare `img`, which matches any picture on the page,
// avatars and icons included. read_gallery() therefore filters what it finds by host.
const char* const GALLERY_SELECTORS[] = {".note-scroller img", ".carousel-container img", "[class*=\"slide\"] img",
                                         "[class*=\"swiper\"] img", "img"};

// Every note entry of the page state, tolerant of a page that has none.
#define XHS_NOTE_ENTRIES                                                                         \
    "const map = (((window.__INITIAL_STATE__ || {}).note || {}).noteDetailMap) || {};"           \
    "const notes = Object.keys(map).map(k => ((map[k] || {}).note) || {});"

// The state lookup has its own try block, so a state of unexpected shape still leaves the element
// checks below to decide.
constexpr const char* VIDEO_TYPE_SCRIPT =
    "(() => { try { " XHS_NOTE_ENTRIES
    " for (const n of notes) { if (n.type === 'video' || (n.video && n.video.media)) return true; } } catch (e) {}"
    " if (document.querySelector('video, .xgplayer, [class*=\"video-player\"]')) return true;"
    " const c = document.querySelector('#noteContainer');"
    " return !!(c && c.getAttribute('data-type') === 'video'); })()";

// Within one entry the description wins over the title, and an entry with neither is passed over.
// An empty string means nothing was found.
constexpr const char* DESCRIPTION_SCRIPT =
    "(() => { try { " XHS_NOTE_ENTRIES
    " for (const n of notes) { if (n.desc) return String(n.desc); if (n.title) return String(n.title); } } catch (e) {}"
    " return ''; })()";

// The stream address, or {key: originVideoKey} for the CDN address to be built here.
constexpr const char* VIDEO_URL_SCRIPT =
    "(() => { try { " XHS_NOTE_ENTRIES
    " for (const n of notes) { const media = n.video && n.video.media; if (!media) continue;"
    " const h = (((media.stream || {}).h264) || [])[0];"
    " if (h && h.masterUrl) return String(h.masterUrl);"
    " if (h && h.backupUrls && h.backupUrls[0]) return String(h.backupUrls[0]);"
    " const key = n.video.consumer && n.video.consumer.originVideoKey; if (key) return {key: String(key)}; } }"
    " catch (e) {} return ''; })()";

// Hands back the raw value, number or string; publish_seconds_from_state() sorts out its form and
// unit.
constexpr const char* TIME_SCRIPT =
    "(() => { try { " XHS_NOTE_ENTRIES " for (const n of notes) { if (n.time) return n.time; } } catch (e) {}"
    " return null; })()";

// How often a wait for an element below another looks again.

// A wait drawn uniformly between `lo` and `hi` seconds (before the scale), logged with `what` when
// given.
void random_pause(double lo, double hi, const char* what = nullptr) {
    // One generator per thread, seeded once on that thread's first call: no lock is needed, and
    // the sequence carries on from one pause to the next.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const double seconds = std::uniform_real_distribution<double>(lo, hi)(rng);
    if (what) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", seconds);
        log()->info("Waiting {}s {}", text, what);
    }
    util::pause_for(seconds);
}

struct UrlParts {
    std::string authority;  // lower-case host[:port]
    std::string host;       // lower-case host name
    std::string path;       // "/" when empty
    std::string query;      // without '?'
};

UrlParts split_url(const std::string& url) {
    UrlParts p;
    std::string rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) {
        rest = rest.substr(scheme + 3);
        const auto end = rest.find_first_of("/?#");
        p.authority = util::to_lower(rest.substr(0, end));
        rest = end == std::string::npos ? std::string() : rest.substr(end);
        if (auto at = p.authority.rfind('@'); at != std::string::npos) p.authority = p.authority.substr(at + 1);
        p.host = p.authority;
        // A bracketed IPv6 host contains colons itself, so it is cut after ']' rather than at the
        // first colon: "[::1]:8080" gives "[::1]".
        if (p.host.rfind('[', 0) == 0) p.host = p.host.substr(0, p.host.find(']') + 1);
        else if (auto colon = p.host.find(':'); colon != std::string::npos) p.host = p.host.substr(0, colon);
    }
    // The fragment goes first; otherwise a '?' inside it would be taken for the start of the
    // query.
    if (auto hash = rest.find('#'); hash != std::string::npos) rest = rest.substr(0, hash);
    const auto q = rest.find('?');
    p.path = rest.substr(0, q);
    if (q != std::string::npos) p.query = rest.substr(q + 1);
    if (p.path.empty()) p.path = "/";
    return p;
}

// Accepts exactly 24 lower-case letters or digits. This keeps other path segments, such as
// "explore", from passing for a note.
bool is_note_id(std::string_view s) {
    if (s.size() != 24) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Makes a card's link absolute. "//cdn.test/x" takes only the scheme of the web host, since the
// cut after the colon leaves "https:" in front of it, while "/explore/1" takes the whole host. The
// double slash must be tested first because such a link also starts with a single one. Anything
// else is returned unchanged.
std::string absolute_on_web_host(const std::string& href) {
    if (href.rfind("//", 0) == 0) {
        const std::string web = shell::host("xiaohongshu.web");
        return web.substr(0, web.find("://") + 1) + href;
    }
    if (href.rfind("/", 0) == 0) return shell::host("xiaohongshu.web") + href;
    return href;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Uses binary megabytes, so 1572864 bytes gives "1.5".
std::string megabytes(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// A lost browser ends the fetch: it is a failed fetch, not a note to skip.
bool fatal(const std::exception& e) {
    // The casts also match derived classes, so a subclass of SourceError ends the fetch too. Both
    // catch blocks in fetch_user() ask this before they swallow an exception.
    return dynamic_cast<const cdp::BrowserGone*>(&e) != nullptr ||
           dynamic_cast<const fetchers::SourceError*>(&e) != nullptr;
}

// The image of a video poster's style: url(…), quotes optional.
std::string poster_from_style(const std::string& style) {
    const auto open = style.find("url(");
    if (open == std::string::npos) return {};
    const auto close = style.find(')', open);
    if (close == std::string::npos) return {};
    // Skips the four characters of "url(" and stops before the bracket, so `url("a.jpg")` leaves
    // `"a.jpg"` with its quotes for the next step.
    std::string inner = util::trim(style.substr(open + 4, close - open - 4));
    // The length test keeps a lone quote character from counting as an opening and closing pair.
    if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front())
        inner = inner.substr(1, inner.size() - 2);
    return util::trim(inner);
}

// The trimmed head must equal a word completely. A text that is just "发现" is rejected, while a
// sentence that merely begins with it is kept.
bool is_navigation_word(const std::string& text) {
    const std::string head = util::trim(util::utf8_prefix(text, 20));
    for (const char* word : NAVIGATION_WORDS)
        if (head == word) return true;
    return false;
}

// The type of the note open in `tab`: the page state and the player's elements.
bool check_if_video_note(const cdp::PageHandle& tab) {
    try {
        // A true answer here skips the waits below. Any other answer falls through to them,
        // because the player may be added to the page after the script has run.
        if (tab.run_script(VIDEO_TYPE_SCRIPT) == json(true)) return true;
    } catch (const cdp::ScriptError& e) {
        log()->debug("video check script failed: {}", e.what());
    }
    // For a photo note these four searches can all run to their limit, three times
    // VIDEO_ELEMENT_WAIT_SEC and once VIDEO_PLAYER_WAIT_SEC, so lengthening either constant slows
    // down each photo note.
    if (auto c = tab.find("css:#noteContainer", util::scaled_wait(VIDEO_ELEMENT_WAIT_SEC)); c && attr(*c, "data-type") == "video")
        return true;
    if (tab.find("css:.xgplayer", util::scaled_wait(VIDEO_ELEMENT_WAIT_SEC))) return true;
    if (tab.find("tag:video", util::scaled_wait(VIDEO_ELEMENT_WAIT_SEC))) return true;
    if (tab.find("css:[class*=\"video-player\"]", util::scaled_wait(VIDEO_PLAYER_WAIT_SEC))) return true;
    return false;
}

// Asks the page's state first, which needs no waiting, and falls back to the timed selectors when
// the script fails or its text is too short. Both sources must exceed MIN_DESCRIPTION_CHARS; a
// text of exactly that length is refused. An empty result is normal, and the note is still turned
// into an article.
std::string read_description(const cdp::PageHandle& tab, const std::string& note_id) {
    try {
        const json from_state = tab.run_script(DESCRIPTION_SCRIPT);
        if (from_state.is_string()) {
            const std::string text = util::trim(from_state.get<std::string>());
            if (util::utf8_length(text) > MIN_DESCRIPTION_CHARS) return text;
        }
    } catch (const cdp::ScriptError& e) {
        log()->debug("description script failed: {}", e.what());
    }
    for (const auto& s : DESCRIPTION_SELECTORS) {
        auto el = tab.find(std::string("css:") + s.css, util::scaled_wait(s.wait_seconds));
        if (!el) continue;
        const std::string text = util::trim(el->text());
        if (util::utf8_length(text) <= MIN_DESCRIPTION_CHARS || is_navigation_word(text)) continue;
        return text;
    }
    log()->info("No valid description found for note {}", note_id);
    return {};
}

// Returns at most one entry: the stream from the page's state, or else the poster picture as an
// "image". In the poster case read_note() still treats the note as a video, and
// video_download_url() falls back to the page address because there is no "video" entry.
std::vector<fetchers::MediaRef> read_video_media(const cdp::PageHandle& tab, const std::string& note_id) {
    try {
        const json found = tab.run_script(VIDEO_URL_SCRIPT);
        std::string url;
        if (found.is_string()) url = util::trim(found.get<std::string>());
        else if (found.is_object() && found.contains("key") && found["key"].is_string())
            url = shell::host("xiaohongshu.cdn") + "/" + found["key"].get<std::string>();
        if (!url.empty()) return {{"video", url}};
    } catch (const cdp::ScriptError& e) {
        log()->debug("video address script failed: {}", e.what());
    }
    if (auto poster = tab.find("css:.xgplayer-poster", util::scaled_wait(POSTER_WAIT_SEC))) {
        const std::string image = poster_from_style(attr(*poster, "style"));
        if (!image.empty()) return {{"image", image}};
    }
    log()->info("No video URL found for video note {}", note_id);
    return {};
}

// Takes the pictures of the first selector that yields at least one accepted image and does not
// merge them with later, wider ones. The result can be empty, which leaves an article without
// pictures.
std::vector<fetchers::MediaRef> read_gallery(const cdp::PageHandle& tab) {
    std::vector<fetchers::MediaRef> media;
    for (const char* selector : GALLERY_SELECTORS) {
        auto images = tab.find_all(std::string("css:") + selector, util::scaled_wait(GALLERY_WAIT_SEC));
        if (images.empty()) continue;
        // The limit counts the elements looked at, not the images kept, so rejected and repeated
        // pictures use it up as well.
        for (size_t i = 0; i < images.size() && i < MAX_GALLERY_IMAGES; ++i) {
            const std::string src = attr(images[i], "src");
            if (src.empty() || !is_cdn_image(src)) continue;
            fetchers::MediaRef ref{"image", src};
            bool present = false;
            // Carousels can hold the same picture more than once, so an entry equal to one already
            // kept is dropped and the first position wins.
            for (const auto& m : media) present = present || m == ref;
            if (!present) media.push_back(std::move(ref));
        }
        if (!media.empty()) break;
    }
    return media;
}

// An empty result covers a failed script, a missing time and a value outside the accepted range
// alike; read_note() then uses the current time.
std::optional<fetchers::DateTime> read_publish_time(const cdp::PageHandle& tab) {
    try {
        if (auto seconds = publish_seconds_from_state(tab.run_script(TIME_SCRIPT)))
            return fetchers::DateTime::utc(std::chrono::system_clock::time_point(std::chrono::seconds(*seconds)));
    } catch (const cdp::ScriptError& e) {
        log()->debug("publish time script failed: {}", e.what());
    }
    return std::nullopt;
}

}  // namespace

bool DOWNLOAD_MEDIA() { return shell::env_flag_is_true("XHS_DOWNLOAD_MEDIA"); }

UserTarget resolve_user_input(const std::string& input) {
    const std::string trimmed = util::trim(input);
    if (trimmed.rfind("http://", 0) == 0 || trimmed.rfind("https://", 0) == 0) {
        static const std::string marker = "/user/profile/";
        std::string id = trimmed;
        if (auto p = trimmed.find(marker); p != std::string::npos) {
            const auto start = p + marker.size();
            // When no delimiter follows the id, find_first_of() gives npos; the length is then
            // larger than what remains, and substr() stops at the end of the text.
            id = trimmed.substr(start, trimmed.find_first_of("/?#", start) - start);
        }
        return {id, trimmed};
    }
    return {trimmed, shell::host_url("xiaohongshu.web", "/user/profile/" + trimmed)};
}

// Only the last path segment is tested, after query and fragment are gone. A link that ends in '/'
// has an empty last segment and gives nothing.
std::optional<std::string> note_id_from_url(const std::string& url) {
    const UrlParts p = split_url(url);
    const auto slash = p.path.rfind('/');
    const std::string last = slash == std::string::npos ? p.path : p.path.substr(slash + 1);
    if (is_note_id(last)) return last;
    return std::nullopt;
}

// Tells a redirect away from a profile. The port is part of the comparison, so another server on
// the same host name does not match, and "explore" counts anywhere in the path.
bool is_home_or_explore(const std::string& url) {
    const UrlParts p = split_url(url);
    if (p.authority != util::to_lower(shell::host_authority("xiaohongshu.web"))) return false;
    return p.path == "/" || util::contains(p.path, "explore");
}

// Brings the page's time value to whole seconds. Integers are taken directly, fractional numbers
// only when they hold a whole value, and strings only when they are all digits after trimming, so
// "-5" and "1.5" are refused. Other JSON types, null among them, give nothing.
std::optional<long long> publish_seconds_from_state(const json& time) {
    std::optional<long long> value;
    if (time.is_number_integer()) value = time.get<long long>();
    else if (time.is_number_float()) {
        const double d = time.get<double>();
        // The bounds come before the cast because converting a double outside the range of long
        // long is undefined. Casting back and comparing lets 1.7e9 through and refuses 1.5.
        if (d >= 0 && d < 9.0e18 && static_cast<double>(static_cast<long long>(d)) == d) value = static_cast<long long>(d);
    } else if (time.is_string()) {
        const std::string text = util::trim(time.get<std::string>());
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) value = util::parse_int(text);
    }
    if (!value) return std::nullopt;
    long long seconds = *value;
    // Values above 10^12 are read as milliseconds: 1700000000000 becomes 1700000000. The range
    // check has to follow this step, since it compares seconds, and both of its limits are
    // exclusive.
    if (seconds > 1000000000000LL) seconds /= 1000;
    if (seconds <= EARLIEST_PUBLISH_SECONDS || seconds >= LATEST_PUBLISH_SECONDS) return std::nullopt;
    return seconds;
}

// Decides by host whether a picture belongs to the site's image domains. A relative or `data:`
// source has no host after splitting and is refused.
bool is_cdn_image(const std::string& url) {
    const UrlParts p = split_url(url);
    if (p.host.empty()) return false;
    const auto patterns = shell::host_patterns("xiaohongshu.cdn_domain");
    // A role mapped to a local server has its host name as its only pattern: then the port tells it
    // apart from the other local sites.
    if (patterns.size() == 1 && patterns[0] == shell::host_name("xiaohongshu.cdn_domain"))
        return p.authority == util::to_lower(shell::host_authority("xiaohongshu.cdn_domain"));
    for (const auto& raw : patterns) {
        const std::string domain = util::to_lower(util::trim(raw));
        if (domain.empty()) continue;
        if (p.host == domain) return true;
        // A suffix counts only when a dot stands before it: for the domain "cdn.test",
        // "a.cdn.test" passes and "mycdn.test" does not.
        if (p.host.size() > domain.size() && p.host.compare(p.host.size() - domain.size(), domain.size(), domain) == 0 &&
            p.host[p.host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

// The limit applies to the description alone and the label is added afterwards, so a long text
// cannot cut it off. An empty description leaves just the label, without a leading space.
std::string note_summary(const std::string& description, bool is_video) {
    const std::string label = is_video ? "[Video]" : "[Photo]";
    if (description.empty()) return label;
    return util::utf8_prefix(description, SUMMARY_DESCRIPTION_CHARS) + " " + label;
}

// Prefers the stream address that was read from the page. Without one it builds the note's page
// address and carries over the query of the card's link, so the downloader receives the same
// parameters the page was opened with.
std::string video_download_url(const NoteReading& note) {
    for (const auto& m : note.media)
        if (m.type == "video") return m.url;
    std::string url = shell::host_url("xiaohongshu.web", "/explore/" + note.note_id);
    const UrlParts p = split_url(note.note_url);
    std::vector<std::string> seen;
    std::string query;
    for (const auto& pair : util::split(p.query, '&')) {
        if (pair.empty()) continue;
        const std::string key = pair.substr(0, pair.find('='));
        bool repeated = false;
        // The first value of a repeated key wins and the order is kept: "a=1&b=2&a=3" becomes
        // "a=1&b=2". Keys are compared as written, without decoding.
        for (const auto& k : seen) repeated = repeated || k == key;
        if (repeated) continue;
        seen.push_back(key);
        query += (query.empty() ? "" : "&") + pair;
    }
    return query.empty() ? url : url + "?" + query;
}

// Builds the article body from a finished reading and touches the page no more. A video note gets
// one of three blocks: a link with the cover when downloads are off, file name and size when a
// file arrived, or a failure notice. A photo note gets its pictures, and a note without media gets
// neither. The link to the original closes the body in each case.
std::string note_content_html(const NoteReading& note, bool downloads_on, const NoteDownloads& downloads) {
    const std::string& url = note.note_url;
    const std::string type = note.is_video ? "Video" : "Photo";
    std::vector<std::string> lines;
    lines.push_back("<div style=\"background:#f5f5f5;padding:8px 12px;border-radius:4px;margin-bottom:15px;\">");
    std::string type_line = "<strong>Type:</strong> " + type;
    if (!note.media.empty()) type_line += " | <strong>Media Count:</strong> " + std::to_string(note.media.size());
    lines.push_back(type_line);
    lines.push_back("</div>");
    if (!note.description.empty()) {
        lines.push_back("<div style=\"margin: 15px 0; line-height: 1.8; font-size: 15px;\">");
        // HTML folds plain line breaks into spaces, so they are replaced to keep the paragraphs
        // apart.
        lines.push_back(util::replace_all(note.description, "\n", "<br>"));
        lines.push_back("</div>");
    }
    const std::string open_link = "<p style=\"margin-top:10px;\"><a href=\"" + url +
                                  "\" target=\"_blank\" style=\"color:#ff2442;\">Open in Xiaohongshu</a></p>";
    if (note.is_video) {
        lines.push_back("<div style=\"margin-top: 20px;\">");
        if (!downloads_on) {
            for (const auto& m : note.media) {
                if (m.type != "image") continue;
                lines.push_back("<img src=\"" + m.url +
                                "\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" alt=\"Video Cover\" />");
            }
            lines.push_back("<div style=\"margin: 15px 0; text-align: center;\">");
            lines.push_back("<p style=\"color:#666;font-size:14px;\">📹 Video Note</p>");
            lines.push_back("<p style=\"margin-top:10px;\"><a href=\"" + url +
                            "\" target=\"_blank\" style=\"color:#ff2442; font-weight:bold;\">Watch on Xiaohongshu</a></p>");
            lines.push_back("</div>");
        } else if (downloads.video) {
            std::error_code ec;
            // The overload with an error code does not throw for a missing file but returns a huge
            // number; that is why `ec` is tested below and 0 is shown instead.
            const auto size = std::filesystem::file_size(*downloads.video, ec);
            lines.push_back("<div style=\"margin: 15px 0; background: #f8f8f8; padding: 15px; border-radius: 8px;\">");
            lines.push_back("<p style=\"color:#333;font-size:14px;margin-bottom:8px;\"><strong>Video Downloaded</strong></p>");
            lines.push_back("<p style=\"color:#666;font-size:13px;\">File: " + downloads.video->filename().string() + "</p>");
            lines.push_back("<p style=\"color:#666;font-size:13px;\">Size: " + megabytes(ec ? 0 : size) + " MB</p>");
            lines.push_back(open_link);
            lines.push_back("</div>");
        } else {
            lines.push_back("<div style=\"margin: 15px 0; background: #fff3cd; padding: 15px; border-radius: 8px;\">");
            lines.push_back("<p style=\"color:#856404;\">Video download failed</p>");
            lines.push_back(open_link);
            lines.push_back("</div>");
        }
        lines.push_back("</div>");
    } else if (!note.media.empty()) {
        lines.push_back("<div style=\"margin-top: 20px;\">");
        // Numbers the pictures that are shown, while `i` stays the position shared with
        // `downloads.images`. If the second of three downloads failed, items 0 and 2 appear as
        // Image1 and Image2.
        int n = 0;
        for (size_t i = 0; i < note.media.size(); ++i) {
            if (note.media[i].type != "image") continue;
            if (downloads_on && !(i < downloads.images.size() && downloads.images[i])) continue;
            lines.push_back("<img src=\"" + note.media[i].url +
                            "\" style=\"max-width: 100%; margin: 10px 0; border-radius: 8px;\" alt=\"Image" +
                            std::to_string(++n) + "\" />");
        }
        lines.push_back("</div>");
    }
    lines.push_back("<hr style=\"margin: 20px 0; border: none; border-top: 1px solid #eee;\" />");
    lines.push_back("<p style=\"text-align: center; margin: 15px 0;\">");
    lines.push_back("<a href=\"" + url +
                    "\" target=\"_blank\" style=\"color: #ff2442; text-decoration: none; font-weight: bold;\">View Original "
                    "Note</a>");
    lines.push_back("</p>");
    return join_lines(lines);
}

// Drives the whole run: it reads the download switch once, checks readiness before taking a
// browser, settles the cap and joins the results in input order. An unready login or a missing
// browser gives an empty list, whereas an exception from fetch_user() discards the articles
// gathered so far and reaches the caller.
std::vector<fetchers::Article> XiaohongshuUserGenerator::fetch_articles() {
    const bool downloads_on = DOWNLOAD_MEDIA();
    log()->info(downloads_on ? "Video download is ENABLED (DOWNLOAD_MEDIA=True)"
                             : "Video download is DISABLED (DOWNLOAD_MEDIA=False)");
    auto [ready, reason] = check_xhs_ready();
    if (!ready) {
        log()->error("{}", reason);
        return {};
    }
    browser::BrowserHandle browser = create_xhs_browser(false);
    if (!browser) return {};
    // The pooled browser goes back to the pool however the run ends (a wall raises).
    browser::QuitOnExit release(browser, "platforms/xiaohongshu/source: browser.quit()");

    int cap = options_.cap("MAX_NOTES").value_or(DEFAULT_MAX_NOTES);
    // The run's limit can only lower the cap: with MAX_NOTES at 20 a limit of 5 gives 5, and a
    // limit of 50 leaves 20. The result is handed to fetch_user() anew for each input.
    if (auto run = options_.cap(fetchers::RUN_MAX_ARTICLES); run && *run < cap) {
        log()->info("Run cap (--max {}) overrides MAX_NOTES={}", *run, cap);
        cap = *run;
    }
    std::vector<fetchers::Article> all;
    for (const auto& input : options_.input("USER_INPUTS").value_or(std::vector<std::string>{})) {
        const UserTarget user = resolve_user_input(input);
        log()->info("Fetching notes from user {} (URL: {})", user.user_id, user.profile_url);
        auto notes = fetch_user(browser, user, cap, downloads_on);
        log()->info("Found {} notes from user {}", notes.size(), user.user_id);
        for (auto& n : notes) all.push_back(std::move(n));
    }
    return all;
}

// Works in two stages: the links of up to `cap` cards are collected from the profile first, then
// the notes are opened one after another. Wrong landing pages return an empty list early. After a
// non-fatal error the notes already read are still returned, so a short list does not prove that
// the profile has no more.
std::vector<fetchers::Article> XiaohongshuUserGenerator::fetch_user(const browser::BrowserHandle& browser,
                                                                    const UserTarget& user, int cap, bool downloads_on) {
    std::vector<fetchers::Article> out;
    if (cap <= 0) return out;
    const std::string& id = user.user_id;
    try {
        const cdp::PageHandle& page = browser.page();
        page.open(user.profile_url);
        random_pause(PROFILE_WAIT_MIN_SEC, PROFILE_WAIT_MAX_SEC, "to avoid anti-scraping...");

        const std::string landed = page.url();
        if (is_home_or_explore(landed)) {
            log()->warn("Redirected to homepage! User ID {} may be invalid or login required", id);
            log()->warn("Expected: {}", user.profile_url);
            log()->warn("Actual: {}", landed);
            return out;
        }
        // One snapshot serves both checks below, and the challenge is tested first, so a page
        // showing both a challenge and a login prompt raises instead of returning an empty list.
        const std::string html = page.html();
        if (util::contains(html, "验证") || util::contains(html, "滑块")) {
            // An empty list here would pass for a creator with nothing new: the fetch fails instead.
            log()->warn("Detected verification challenge, please solve manually");
            throw fetchers::SourceBlocked("Detected verification challenge, please solve manually");
        }
        if (util::contains(html, "登录") && util::contains(html, "扫码登录")) {
            log()->warn("Not logged in or session expired");
            return out;
        }
        const std::string title = page.title();
        if (!util::contains(title, "小红书") && util::contains(title, "发现")) {
            log()->warn("Not on user profile page! Page title: {}", title);
            return out;
        }

        std::string user_name;
        // The first selector that finds an element ends the search even if its text is empty; the
        // fallback built from the id covers both that and no match at all.
        for (const char* selector : NAME_SELECTORS) {
            if (auto el = page.find(std::string("css:") + selector, util::scaled_wait(NAME_WAIT_SEC))) {
                user_name = util::trim(el->text());
                break;
            }
        }
        if (user_name.empty()) user_name = "User" + id;
        try {
            // These details go only to the log, so a script failure here must not stop the fetch.
            // The script skips five characters because "IP属地：" is five long, leaving just the
            // place name.
            const json about = page.run_script(
                "(() => { const t = s => { const e = document.querySelector(s); return e ? e.innerText.trim() : ''; };"
                " const stats = Array.from(document.querySelectorAll('.user-interactions > div')).map(d => d.innerText.trim());"
                " const pick = w => stats.find(s => s.includes(w)) || '';"
                " const ip = t('.user-IP'); const at = ip.indexOf('IP属地：');"
                " return {bio: t('.user-desc'), fans: pick('粉丝'), likes: pick('获赞与收藏') || pick('获赞'),"
                " ip: at >= 0 ? ip.slice(at + 5).trim() : ''}; })()");
            log()->info("User: {} | bio: {} | {} | {} | IP: {}", user_name, about.value("bio", ""), about.value("fans", ""),
                        about.value("likes", ""), about.value("ip", ""));
        } catch (const cdp::ScriptError& e) {
            log()->debug("user details unreadable: {}", e.what());
        }

        // Profiles load more cards as they are scrolled; stop once there are enough or scrolling stops
        // bringing new ones.
        long long previous = 0;
        int unchanged = 0;
        for (int pass = 1; pass <= MAX_SCROLL_PASSES; ++pass) {
            page.scroll_to_bottom();
            random_pause(SCROLL_WAIT_MIN_SEC, SCROLL_WAIT_MAX_SEC);
            const json counted = page.run_script(COUNT_NOTE_CARDS);
            const long long count = counted.is_number_integer() ? counted.get<long long>() : 0;
            // With a cap of 10, 24 cards stop the loop here, while 12 stop it at the lower check
            // after being logged. The long long factor keeps a large cap from overflowing.
            if (count >= 2LL * cap) break;
            // `previous` starts at 0, so a first pass that finds no cards already counts as
            // unchanged. A pass that brings new cards resets the counter, so only consecutive idle
            // passes end the loop.
            if (count == previous) {
                ++unchanged;
                log()->info("Scroll {}: {} notes (no new {}/{})", pass, count, unchanged, NO_CHANGE_PASSES);
                if (unchanged >= NO_CHANGE_PASSES) break;
            } else {
                unchanged = 0;
            }
            previous = count;
            if (count >= cap) {
                log()->info("Loaded enough notes ({} >= {})", count, cap);
                break;
            }
        }

        std::vector<Element> cards = page.find_all(NOTE_CARDS);
        // `cap` is positive here because of the early return, so the cast cannot wrap. The cut
        // comes before titles and links are checked; a card skipped later is not replaced, and
        // fewer than `cap` notes may result.
        if (cards.size() > static_cast<size_t>(cap)) cards.erase(cards.begin() + cap, cards.end());
        if (cards.empty()) {
            log()->warn("No note items found");
            return out;
        }

        // Collects plain strings before the first note is opened, so the reading stage no longer
        // depends on the card elements.
        std::vector<Descriptor> descriptors;
        for (size_t i = 0; i < cards.size(); ++i) {
            const int position = static_cast<int>(i) + 1;
            auto title_el = find_within(cards[i], "css:a.title", CARD_ELEMENT_WAIT_SEC);
            if (!title_el) {
                log()->info("Note {}: No title found, skipping", position);
                continue;
            }
            auto span = find_within(*title_el, "tag:span", CARD_ELEMENT_WAIT_SEC);
            const std::string note_title = util::trim(span ? span->text() : title_el->text());
            if (note_title.empty()) {
                log()->info("Note {}: Empty title, skipping", position);
                continue;
            }
            // The title's own link is preferred, and the cover is searched only when that is
            // empty, which saves a wait on most complete cards.
            std::string href = attr(*title_el, "href");
            if (href.empty()) {
                if (auto cover = find_within(cards[i], "css:a.cover", CARD_ELEMENT_WAIT_SEC)) href = attr(*cover, "href");
            }
            if (href.empty()) {
                log()->info("Note {}: No link found, skipping", position);
                continue;
            }
            const std::string url = absolute_on_web_host(href);
            auto note_id = note_id_from_url(url);
            if (!note_id) {
                log()->info("Note {}: Cannot extract note ID from {}", position, url);
                continue;
            }
            descriptors.push_back({*note_id, note_title, url, position});
        }
        log()->info("Extracted {} note infos from list page", descriptors.size());

        for (const auto& d : descriptors) {
            // Skips the gap only for the card at position 1. If that card was dropped above, the
            // first note read is preceded by a pause as well.
            if (d.position != 1) random_pause(NOTE_GAP_MIN_SEC, NOTE_GAP_MAX_SEC, "before next note...");
            try {
                if (auto a = read_note(browser, d, user_name, downloads_on)) out.push_back(std::move(*a));
            } catch (const std::exception& e) {
                // Losing one note is acceptable, but a fatal error must leave the loop, or each
                // remaining note would be tried in turn and the failure would look like a short
                // list.
                if (fatal(e)) throw;
                log()->error("Error reading note {}: {}", d.note_id, e.what());
            }
        }
    } catch (const std::exception& e) {
        if (fatal(e)) throw;
        log()->error("Error fetching notes from user {}: {}", id, e.what());
    }
    return out;
}

// Opens the card's link in a new tab, lets it render, scrolls it, and reads everything before
// building the article. Missing description, media or time do not reject a note; a challenge page
// does. Exceptions pass to fetch_user(), which decides whether they cost one note or the whole
// fetch.
std::optional<fetchers::Article> XiaohongshuUserGenerator::read_note(const browser::BrowserHandle& browser,
                                                                    const Descriptor& d, const std::string& user_name,
                                                                    bool downloads_on) {
    log()->info("Opening note with auth URL: {}...", util::utf8_prefix(d.url, 80));
    cdp::Tab tab = browser.new_tab(d.url);
    // Closes the tab on each way out, including the early return and exceptions. Errors are
    // swallowed because a destructor that throws during unwinding would end the program. It holds
    // a reference, so it has to be declared after `tab` in order to be destroyed before it.
    struct CloseTab {
        const cdp::Tab& tab;
        ~CloseTab() {
            try {
                tab.close();
            } catch (...) {
                util::note_ignored_error("platforms/xiaohongshu/source: tab.close()");
            }
            util::pause_for(TAB_CLOSE_WAIT_SEC);
        }
    } close_tab{tab};

    util::pause_for(NOTE_OPEN_WAIT_SEC);
    random_pause(NOTE_RENDER_MIN_SEC, NOTE_RENDER_MAX_SEC);
    // A changed address is only logged and reading continues, so the article may then be built
    // from whatever page was reached.
    if (const std::string now = tab.url(); !util::contains(now, d.note_id))
        log()->warn("Page redirected: expected {}, got {}", d.note_id, now);

    // Notes load their gallery and comments lazily; a few passes up and down bring them in.
    for (int round = 0; round < NOTE_SCROLL_ROUNDS; ++round) {
        tab.scroll_to_bottom();
        util::pause_for(NOTE_SCROLL_WAIT_SEC);
        tab.scroll_to_top();
        util::pause_for(NOTE_SCROLL_WAIT_SEC);
    }
    util::pause_for(NOTE_SETTLE_SEC);

    const std::string html = tab.html();
    // Unlike the same words on the profile page, which raise an error, a challenge here skips just
    // this note.
    if (util::contains(html, "验证") || util::contains(html, "滑块")) {
        log()->warn("Detected verification challenge");
        return std::nullopt;
    }

    NoteReading note;
    note.note_id = d.note_id;
    note.note_url = d.url;
    // The type has to be known first: it chooses between the stream and the gallery reader, and
    // later the label, the download branch and the category.
    note.is_video = check_if_video_note(tab);
    note.description = read_description(tab, d.note_id);
    note.media = note.is_video ? read_video_media(tab, d.note_id) : read_gallery(tab);
    const auto published = read_publish_time(tab);

    NoteDownloads downloads;
    if (downloads_on) {
        // A downloader that was supplied replaces download_media(); an empty one selects the
        // default. Both take address, base name and kind in that order.
        const Downloader download = downloader_ ? downloader_ : Downloader([](const std::string& url, const std::string& name,
                                                                               const std::string& kind) {
            return download_media(url, name, kind);
        });
        if (note.is_video) {
            const std::string url = video_download_url(note);
            log()->info("Downloading video from: {}...", util::utf8_prefix(url, 100));
            downloads.video_attempted = true;
            downloads.video = download(url, note.note_id, "video");
        } else {
            // One entry is pushed per media item, empty for anything that is not an image, so
            // positions match those in `note.media`, which note_content_html() relies on. The
            // index also keeps file names apart: the first picture is the note id plus "_0".
            for (size_t i = 0; i < note.media.size(); ++i)
                downloads.images.push_back(note.media[i].type == "image"
                                               ? download(note.media[i].url, note.note_id + "_" + std::to_string(i), "image")
                                               : std::nullopt);
        }
    }

    fetchers::Article a;
    a.url = d.url;
    a.title = "[" + user_name + "] " + d.title;
    // A note without a usable time is stamped with the moment of reading, so two runs can give the
    // same note different dates.
    a.published_at = published ? *published : fetchers::DateTime::utc(std::chrono::system_clock::now());
    a.content = note_content_html(note, downloads_on, downloads);
    a.summary = note_summary(note.description, note.is_video);
    a.category = note.is_video ? "Video" : "Photo";
    a.author = user_name;
    // Only pictures go into `images`; a stream address stays in `a.media` alone. For a video note
    // this list is either empty or holds the poster.
    for (const auto& m : note.media)
        if (m.type == "image") a.images.push_back(m.url);
    a.media = note.media;
    a.is_video = note.is_video;
    return a;
}

}  // namespace tarnwicket::platforms::xiaohongshu
