/*
 * Reads posts from Weibo profile pages in a logged-in browser and turns them into articles.
 * fetch_articles takes one browser for the run and resolves each input to a user; fetch_user opens
 * the profile, scrolls until enough post links are loaded, picks the card layout in use and has
 * parse_card build articles up to the cap. With downloads on, the same page then visits each post
 * to catch its video request, so all cards must be read first. Ordinary errors cost one card, one
 * video or the rest of one user, while BrowserGone passes through the handlers and ends the run.
 */
#include "platforms/weibo/source.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "browser/elements.h"
#include "cdp/browser.h"
#include "net/chrome_client.h"
#include "platforms/weibo/browser.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/escape.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::weibo {

namespace {

using cdp::Element;
using browser::attr;
using browser::find_all_within;
using browser::find_within;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.weibo");
    return l;
}

// The post-card layouts Weibo has used, newest first.
const char* const CARD_SELECTORS[] = {"article", "[class*=\"wbpro-feed-content\"]", ".WB_feed_detail", ".card-wrap[mid]"};
// Tried in order when the page title gives no name. The class selectors match part of the class
// attribute, so what surrounds that part does not matter; the plain h1 is the broadest and comes
// last.
const char* const NAME_SELECTORS[] = {"[class*=\"ProfileHeader_name\"]", "[class*=\"_name_\"]", "h1"};
constexpr const char* TEXT_SELECTOR = "css:[class*=\"wbpro-feed-ogText\"]";
constexpr const char* OLD_TEXT_SELECTOR = "css:.WB_text";
constexpr const char* PROFILE_TITLE_SUFFIX = "的个人主页";
// Links that look like posts (/<user digits>/<post id>): the scroll loop's measure of what is loaded.
constexpr const char* COUNT_POST_LINKS =
    "Array.from(document.querySelectorAll('a')).filter(a => /\\/\\d+\\/[A-Za-z0-9]+/.test(a.getAttribute('href') || '')).length";

shell::DownloadSwitch g_download{"WEIBO_DOWNLOAD_VIDEOS"};

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // the string.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "//host/x" gets https:, "/x" the Weibo web host; anything else stays.
std::string completed(const std::string& href) {
    // Has to be tested before the single slash: "//host/x" also begins with "/" and would
    // otherwise be glued onto the web host.
    if (starts_with(href, "//")) return "https:" + href;
    if (starts_with(href, "/")) return shell::host("weibo.web") + href;
    return href;
}

// Lower-case host[:port] of an absolute or protocol-relative URL; empty for anything else.
std::string authority_of(const std::string& url) {
    size_t start;
    if (auto p = url.find("://"); p != std::string::npos && url.find_first_of("/?#") > p) start = p + 3;
    else if (starts_with(url, "//")) start = 2;
    else return {};
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Drops any user part, so "//me@host:80/x" gives "host:80"; otherwise the host comparison
    // would see "me@host:80".
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return util::to_lower(authority);
}

// Whether the URL lies on a host of the role. A role mapped to a local server is matched by host and
// port together, so two loopback sites standing in for two hosts are told apart. Otherwise the URL's
// host is the role's host name (or one of its family's domains), or a name below it where `below`
// says which: any name for the CDN families, only "www." for the web host, whose other sub-hosts
// (passport, video) are hosts of their own.
enum class Below { any, www };
bool on_role(const std::string& url, const char* role, Below below = Below::any) {
    const std::string authority = authority_of(url);
    if (authority.empty()) return false;
    const std::string own = util::to_lower(shell::host_authority(role));
    if (own.find(':') != std::string::npos) return authority == own;
    for (const auto& pattern : shell::host_patterns(role)) {
        const std::string p = util::to_lower(pattern);
        if (authority == p) return true;
        if (below == Below::any ? ends_with(authority, "." + p) : authority == "www." + p) return true;
    }
    return false;
}

// Whether a page address is the passport host's or a login page: the wall Weibo shows an expired
// or missing login instead of the profile.
bool is_login_page(const std::string& url) {
    return on_role(url, "weibo.passport") || util::contains(util::to_lower(url), "/login");
}

// One post card as an Article; nothing when the card holds no post link.
std::optional<fetchers::Article> parse_card(const Element& card, const std::string& author,
                                            const fetchers::DateTime& fetched_at) {
    // The post link, and every link's target for the video link below.
    std::vector<std::string> hrefs;
    for (const auto& a : find_all_within(card, "tag:a", CARD_LINK_WAIT_SEC)) hrefs.push_back(attr(a, "href"));
    std::optional<PostLink> post;
    for (const auto& href : hrefs) {
        if (href.empty()) continue;
        if ((post = post_link_from_href(href))) break;
    }
    // Leaves before the text and picture lookups, so a card without a post link does not cost
    // their waits.
    if (!post) return std::nullopt;

    // The text, from the current layout or the older one.
    std::string text;
    // The older layout is tried only when the current element is absent. An element that is
    // present but blank leaves the text empty, and post_title then falls back to pictures, video
    // or id.
    if (auto el = find_within(card, TEXT_SELECTOR, CARD_TEXT_WAIT_SEC)) text = util::trim(el->text());
    else if (auto old = find_within(card, OLD_TEXT_SELECTOR, CARD_OLD_TEXT_WAIT_SEC)) text = util::trim(old->text());

    // The pictures, in page order, without repeats.
    std::vector<std::string> pictures;
    for (const auto& img : find_all_within(card, "tag:img", CARD_IMAGE_WAIT_SEC)) {
        std::string raw = fetchers::pick_img_url(&img);
        if (raw.empty()) raw = attr(img, "src");
        if (raw.empty()) continue;
        auto kept = kept_picture_url(raw);
        if (!kept) continue;
        // Repeats are compared after kept_picture_url has rewritten the size, so the thumb150 and
        // orj360 addresses of one picture count as one.
        if (std::find(pictures.begin(), pictures.end(), *kept) == pictures.end()) pictures.push_back(*kept);
    }

    // The video link.
    std::string video;
    for (const auto& href : hrefs) {
        if (href.empty()) continue;
        // Only protocol-relative links are completed here. A link such as "/x" has no authority,
        // so on_role turns it down.
        const std::string url = starts_with(href, "//") ? "https:" + href : href;
        if (on_role(url, "weibo.video") || on_role(url, "weibo.cdn")) {
            video = url;
            break;
        }
    }

    // 5 and 6. Title and body.
    const std::string title = post_title(text, pictures.size(), !video.empty(), post->post_id);

    fetchers::Article a;
    a.url = post->url;
    a.title = "[" + author + "] " + title;
    // The card's own date is not read; the articles from one profile visit all carry the time at
    // which reading the cards began.
    a.published_at = fetched_at;
    a.summary = text.empty() ? title : util::utf8_prefix(text, SUMMARY_MAX_CHARS);
    a.content = post_content(text, pictures, video, post->url);
    a.author = author;
    a.images = pictures;
    a.category = CATEGORY;
    a.is_video = !video.empty();
    if (!video.empty()) a.media.push_back({"video", video});
    return a;
}

// The random "let the page settle" wait after opening a profile, drawn before scaling.
double draw_open_wait() {
    // Callers share one generator and each draw changes its state, so the lock keeps parallel
    // draws apart.
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(PAGE_OPEN_WAIT_MIN_SEC, PAGE_OPEN_WAIT_MAX_SEC)(gen);
}

std::string author_of_page(const cdp::PageHandle& page, const std::string& user_id) {
    // The title needs no element lookup, so it is tried before the selectors, each of which may
    // wait for its element.
    std::string name = author_from_title(page.title());
    if (!name.empty()) return name;
    for (const char* selector : NAME_SELECTORS) {
        auto el = page.find(std::string("css:") + selector, util::scaled_wait(NAME_WAIT_SEC));
        if (!el) continue;
        name = util::trim(el->text());
        if (!name.empty()) return name;
    }
    // The result is never empty, because parse_card puts it in front of every title: user 123
    // without a readable name becomes "User123".
    return "User" + user_id;
}

// The post page's first recorded request for an .mp4 on the Weibo CDN, the Sina domain or a Weibo web
// host; empty when it made none.
std::string captured_video_url(const cdp::PageHandle& page) {
    for (const auto& packet : page.take_packets(util::scaled_wait(PACKET_WAIT_SEC), MAX_PACKETS)) {
        const std::string lower = util::to_lower(packet.url);
        // The text may stand anywhere in the address, query included; the host test below narrows
        // the choice.
        if (!util::contains(lower, ".mp4")) continue;
        if (on_role(packet.url, "weibo.cdn") || on_role(packet.url, "sina.web") || on_role(packet.url, "weibo.web"))
            return packet.url;
    }
    return {};
}

std::string cookie_header(const cdp::PageHandle& page) {
    std::string out;
    // Builds one header value such as "a=1; b=2". With no cookies it stays empty, and
    // transfer_video then sends no Cookie header.
    for (const auto& c : page.cookies(cdp::CookieScope::browser)) out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
    return out;
}

// Streams `url` to `target` through a partial file beside it, so that a cut transfer never leaves a
// file that passes for a finished download.
void transfer_video(const std::string& url, const std::string& referer, const std::string& cookies,
                    const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    std::filesystem::path partial = target;
    partial += ".part";
    // A partial file left by an earlier attempt is overwritten from the start, not resumed.
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
        log()->warn("Cannot write {}", partial.string());
        return;
    }
    net::HttpRequest request;
    request.url = url;
    request.options.timeout = std::chrono::seconds(DOWNLOAD_TIMEOUT_SEC);
    request.options.headers = {{"User-Agent", net::CHROME_USER_AGENT}, {"Referer", referer}};
    if (!cookies.empty()) request.options.headers.emplace_back("Cookie", cookies);
    // Stays 0 until a response head arrives, which is how the code below tells a transfer that got
    // no answer from one that got a bad status.
    long status = 0;
    long long written = 0;
    net::StreamHandlers handlers;
    handlers.piece_bytes = DOWNLOAD_PIECE_BYTES;
    handlers.on_head = [&](long s, const net::Headers&) {
        status = s;
        // Any status but 200 is refused, 206 included, so that an error body is not written as
        // video.
        return s == 200;
    };
    handlers.on_piece = [&](std::string_view piece) {
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        written += static_cast<long long>(piece.size());
        // Hands back the stream's state, so a failed write, for example on a full disk, is
        // reported as soon as it happens.
        return static_cast<bool>(file);
    };
    log()->info("Downloading weibo video {} ...", name);
    const net::HttpResponse answer = net::chrome_stream(request, handlers);
    // Closing comes before the checks because it flushes the last buffered bytes, and a failed
    // flush shows up in the stream state tested below. The file must also be closed before it can
    // be removed or renamed on Windows.
    file.close();
    // The removals below use the error-code form, so a failed cleanup does not throw and hide the
    // reason for the failed transfer.
    std::error_code ec;
    if (status != 200) {
        std::filesystem::remove(partial, ec);
        if (status != 0) log()->warn("HTTP {}", status);
        else log()->warn("Weibo video transfer failed: {}", answer.error);
        return;
    }
    // The status was 200, but the transfer may still have broken off midway or the disk may have
    // refused data; the first shows in the answer's error, the second in the stream.
    if (!answer.error.empty() || !file) {
        std::filesystem::remove(partial, ec);
        log()->warn("Weibo video transfer failed: {}", answer.error.empty() ? "the file could not be written" : answer.error);
        return;
    }
    // A complete answer can still be too small to be a video, so size is checked even when nothing
    // failed.
    if (written < MIN_VIDEO_BYTES) {
        std::filesystem::remove(partial, ec);
        log()->warn("Downloaded file too small ({} bytes), deleted", written);
        return;
    }
    // This form throws on failure; fetch_user catches that for each article and goes on with the
    // next.
    std::filesystem::rename(partial, target);
    log()->info("Downloaded: {} ({:.1f} MB)", name, static_cast<double>(written) / (1024.0 * 1024.0));
}

}  // namespace

// Makes one folder name from any id: separators, colons and NUL become "_", so "a/b" gives "a_b"
// and an id that is a whole address stays a single folder. Empty, "." and ".." get a leading "_",
// since they would otherwise name the download directory itself or its parent.
std::filesystem::path download_folder_for(const std::string& user_id) {
    std::string safe;
    for (char c : user_id) safe += (c == '/' || c == '\\' || c == '\0' || c == ':') ? '_' : c;
    if (safe.empty() || safe == "." || safe == "..") safe = "_" + safe;
    const std::filesystem::path folder = MEDIA_DOWNLOAD_DIR() / safe;
    // An existing folder is fine. A failure throws, and fetch_user then still returns the articles
    // it has collected.
    std::filesystem::create_directories(folder);
    return folder;
}

std::optional<std::filesystem::path> download_weibo_video(const fetchers::Article& article,
                                                          const browser::BrowserHandle& browser,
                                                          const std::filesystem::path& folder) {
    static const std::regex post_path(R"(/\d+/([A-Za-z0-9]+))");
    std::smatch m;
    // The post id names the file, so an address ending in /123/AbC9 is stored as AbC9.mp4. An
    // address of another form gives nothing and no page is opened.
    if (!std::regex_search(article.url, m, post_path)) return std::nullopt;
    const std::filesystem::path target = folder / (m[1].str() + ".mp4");
    std::error_code ec;
    // A non-empty file from an earlier run counts as done, which saves opening the post page
    // again.
    if (std::filesystem::is_regular_file(target, ec) && std::filesystem::file_size(target, ec) > 0) return target;

    const cdp::PageHandle& page = browser.page();
    std::string video;
    try {
        // Capture must be on before the page opens, or requests made during loading would go
        // unrecorded. The pause then gives the player time to ask for its video, and the packets
        // are taken before capture stops.
        page.start_capture();
        page.open(article.url);
        util::pause_for(DOWNLOAD_PAGE_WAIT_SEC);
        video = captured_video_url(page);
        page.stop_capture();
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        try {
            // The same page serves the next post, so capture is not left running after an error.
            // If stopping fails too, that is only noted, and the warning below still reports the
            // first error.
            page.stop_capture();
        } catch (const cdp::BrowserGone&) {
            throw;
        } catch (...) {
            util::note_ignored_error("platforms/weibo/source: stop_capture after a failed post page");
        }
        log()->warn("Cannot open the post page {}: {}", article.url, e.what());
        return std::nullopt;
    }
    if (video.empty()) {
        log()->debug("No video captured on {}", article.url);
        return std::nullopt;
    }
    // The cookies are read now, after the post page has loaded, and the post's address goes along
    // as the Referer.
    transfer_video(video, article.url, cookie_header(page), target);
    // transfer_video returns nothing, so its outcome is read from the presence of the target file.
    if (std::filesystem::is_regular_file(target, ec)) return target;
    return std::nullopt;
}

bool DOWNLOAD_VIDEOS() { return g_download.on(); }

void set_download_videos_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

// Accepts a profile address, a numeric id or a name. Blank input gives an empty id, which
// fetch_articles skips.
WeiboUser resolve_weibo_user(const std::string& input) {
    const std::string s = util::trim(input);
    if (s.empty()) return {};
    if (starts_with(s, "http://") || starts_with(s, "https://")) {
        static const std::regex by_id(R"(/u/(\d+))");
        std::smatch m;
        // The profile address is rebuilt from the digits alone, so "/u/123?x=1" gives id 123 and
        // an address without the query.
        if (std::regex_search(s, m, by_id)) return {m[1].str(), shell::host_url("weibo.web", "/u/" + m[1].str())};
        const std::string lower = util::to_lower(s);
        const std::string needle = util::to_lower(shell::host_authority("weibo.web")) + "/";
        // The host is looked for in the lower-cased copy, but the name is cut from the original at
        // the same position, so it keeps its letter case.
        if (auto pos = lower.find(needle); pos != std::string::npos) {
            const size_t b = pos + needle.size();
            const size_t e = s.find_first_of("/?#", b);
            std::string name = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
            // A named address such as host/ann?x=1 gives id "ann" and is opened as it was written.
            // With nothing after the host, control falls through to the return below.
            if (!name.empty()) return {name, s};
        }
        // An address no rule could take apart serves as both id and profile address;
        // download_folder_for turns such an id into a usable folder name.
        return {s, s};
    }
    // Digits alone are taken as a user id and go under /u/, anything else as a name directly under
    // the host: "123" gives /u/123 and "ann" gives /ann.
    if (s.find_first_not_of("0123456789") == std::string::npos) return {s, shell::host_url("weibo.web", "/u/" + s)};
    return {s, shell::host_url("weibo.web", "/" + s)};
}

std::optional<PostLink> post_link_from_href(const std::string& href) {
    const std::string url = completed(util::trim(href));
    // Relative links were completed first because this test needs a host.
    if (!on_role(url, "weibo.web", Below::www)) return std::nullopt;
    const size_t scheme = url.find("//");
    // Starts after the two slashes, as otherwise the search would stop at them and not at the
    // start of the path.
    const size_t path_start = url.find_first_of("/?#", scheme + 2);
    if (path_start == std::string::npos) return std::nullopt;
    // The first segment must be all digits, so /123/AbC9 and /123/AbC9?x=1 pass while /u/123 does
    // not.
    static const std::regex post_path(R"(^/(\d+)/([A-Za-z0-9]+)(?:[/?].*)?$)");
    std::smatch m;
    const std::string rest = url.substr(path_start);
    if (!std::regex_match(rest, m, post_path)) return std::nullopt;
    // Rebuilt from the two captured parts, so links to one post that differ in their query give
    // the same address.
    return PostLink{shell::host_url("weibo.web", "/" + m[1].str() + "/" + m[2].str()), m[2].str()};
}

std::string author_from_title(const std::string& title) {
    // Text after the suffix is ignored. A title without the suffix gives an empty name, which
    // sends author_of_page on to the selectors.
    const size_t pos = title.find(PROFILE_TITLE_SUFFIX);
    if (pos == std::string::npos) return {};
    std::string name = util::trim(title.substr(0, pos));
    if (starts_with(name, "@")) name = util::trim(name.substr(1));
    return name;
}

std::optional<std::string> kept_picture_url(const std::string& raw) {
    std::string url = util::trim(raw);
    if (url.empty()) return std::nullopt;
    const std::string lower = util::to_lower(url);
    // These match anywhere in the address; "icon" has no slash, so it also rejects a file name
    // that merely contains it.
    for (const char* skip : {"face/", "emoji/", "icon", "timeline_card_small"})
        if (util::contains(lower, skip)) return std::nullopt;
    if (starts_with(url, "//")) url = "https:" + url;
    // Rejected by role, since the next test accepts any name below the picture hosts.
    if (on_role(url, "sina.emoticon")) return std::nullopt;
    if (!on_role(url, "sina.image_cdn") && !on_role(url, "weibo.cdn")) return std::nullopt;
    // Swaps a small size for the large one, so /thumb150/a.jpg becomes /large/a.jpg; other sizes
    // stay as they are.
    url = util::replace_all(url, "/thumb150/", "/large/");
    url = util::replace_all(url, "/orj360/", "/large/");
    return url;
}

// Takes the first thing the post has: text, number of pictures, video, then id. A cut text gets
// three dots on top of TITLE_MAX_CHARS. Three pictures without text give "[3 张图片]".
std::string post_title(const std::string& text, size_t pictures, bool has_video, const std::string& post_id) {
    if (!text.empty()) {
        if (util::utf8_length(text) > TITLE_MAX_CHARS) return util::utf8_prefix(text, TITLE_MAX_CHARS) + "...";
        return text;
    }
    if (pictures > 0) return "[" + std::to_string(pictures) + " 张图片]";
    if (has_video) return "[视频]";
    return "post_" + post_id;
}

std::string post_content(const std::string& text, const std::vector<std::string>& pictures, const std::string& video,
                         const std::string& post_url) {
    std::vector<std::string> lines{"<div style=\"font-size:16px;line-height:1.8;color:#333\">"};
    // Escaping comes before the line breaks are replaced; the other way round, the inserted <br>
    // tags would be escaped and shown as text.
    if (!text.empty()) lines.push_back("<p>" + util::replace_all(util::escape_html(text), "\n", "<br>") + "</p>");
    if (!pictures.empty()) {
        lines.push_back("<div>");
        // Limits the body only; the article's image list keeps every picture.
        for (size_t i = 0; i < pictures.size() && i < CONTENT_MAX_PICTURES; ++i)
            lines.push_back("<p><img src=\"" + pictures[i] +
                            "\" style=\"max-width:100%;height:auto;border-radius:8px;margin:4px 0\" /></p>");
        lines.push_back("</div>");
    }
    if (!video.empty()) lines.push_back("<p>📹 <a href=\"" + video + "\">查看视频</a></p>");
    lines.push_back("<p style=\"margin-top:12px\"><a href=\"" + post_url +
                    "\" style=\"color:#ff8200\">查看原微博 &rarr;</a></p>");
    lines.push_back("</div>");
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::vector<fetchers::Article> WeiboUserGenerator::fetch_articles() {
    // A missing login ends the run with an empty list and a logged reason, not with an exception.
    auto [ready, reason] = check_weibo_ready();
    if (!ready) {
        log()->error("{}", reason);
        return {};
    }
    browser::BrowserHandle browser = create_weibo_browser(false);
    if (!browser) return {};

    // The browser goes back to the pool however the run ends; a lost browser still fails the fetch.
    browser::QuitOnExit release(browser, "platforms/weibo/source: browser.quit()");

    const int own = options_.cap("MAX_POSTS").value_or(DEFAULT_MAX_POSTS);
    // The cap holds for each user separately: with a cap of 10, three users can give 30 articles.
    const int cap = fetchers::run_capped(own, options_);
    if (cap < own) log()->info("Run cap (--max {}) overrides WEIBO_MAX_POSTS={}", cap, own);

    std::vector<fetchers::Article> all;
    for (const auto& input : options_.input("USER_INPUTS").value_or(std::vector<std::string>{})) {
        const WeiboUser user = resolve_weibo_user(input);
        if (user.id.empty()) {
            log()->warn("Skipping an empty user input");
            continue;
        }
        log()->info("Fetching posts from user {} (URL: {})", user.id, user.profile_url);
        auto posts = fetch_user(browser, user, cap);
        log()->info("Found {} posts from {}", posts.size(), user.id);
        for (auto& p : posts) all.push_back(std::move(p));
    }
    return all;
}

std::vector<fetchers::Article> WeiboUserGenerator::fetch_user(const browser::BrowserHandle& browser, const WeiboUser& user,
                                                              int cap) {
    std::vector<fetchers::Article> out;
    // Besides saving a page visit, this guards the loop below, where a negative cap cast to size_t
    // would become a huge number and let every card through.
    if (cap <= 0) return out;
    try {
        const cdp::PageHandle& page = browser.page();
        page.open(user.profile_url);
        const double wait = draw_open_wait();
        log()->info("Waiting {:.1f}s to avoid anti-scraping...", wait);
        util::pause_for(wait);
        // Read after the pause, so that a redirect to the login page has had time to happen.
        const std::string current = page.url();
        log()->info("Current URL: {}", current);
        if (is_login_page(current)) {
            log()->warn("Redirected to login — Weibo profile may have expired");
            return out;
        }

        const std::string author = author_of_page(page, user.id);

        // Profiles load more posts as they are scrolled: stop once there are plenty of post links, or
        // when two passes in a row bring none.
        long long previous = 0;
        int unchanged = 0;
        for (int pass = 1; pass <= MAX_SCROLL_PASSES; ++pass) {
            page.scroll_to_bottom();
            util::pause_for(SCROLL_WAIT_SEC);
            (void)page.find("tag:a", util::scaled_wait(LINK_COUNT_WAIT_SEC));
            auto counted = page.run_script(COUNT_POST_LINKS);
            // A script result that is not an integer counts as 0 links, which makes the pass one
            // without growth.
            const long long count = counted.is_number_integer() ? counted.get<long long>() : 0;
            log()->debug("Scroll {}: {} post links", pass, count);
            // The script counts links, not posts, so twice the cap is asked for: a cap of 10 stops
            // at 20. The long long factor keeps a large cap from overflowing.
            if (count >= 2LL * cap) break;
            if (count <= previous) {
                // Counts of 8, 8 and 8 give one pass with growth and two without, which ends the
                // scrolling after the third. Any growth starts the count again.
                if (++unchanged >= NO_GROWTH_PASSES) break;
            } else {
                unchanged = 0;
            }
            // Keeps the highest count seen, so that 12, 9, 12 is not taken for growth on the third
            // pass.
            previous = std::max(previous, count);
        }

        std::vector<Element> cards;
        for (const char* selector : CARD_SELECTORS) {
            // The first layout with any match is used alone. Mixing layouts could yield the same
            // post twice where one card element sits inside another.
            cards = page.find_all(std::string("css:") + selector, util::scaled_wait(CARD_SELECTOR_WAIT_SEC));
            if (!cards.empty()) {
                log()->info("Using selector: {} ({} items)", selector, cards.size());
                break;
            }
        }
        if (cards.empty()) {
            log()->warn("No post items found with any selector");
            return out;
        }

        const auto fetched_at = fetchers::DateTime::shanghai(std::chrono::system_clock::now());
        // The limit counts finished articles, so cards without a post link or with a parse error
        // do not use it up.
        for (size_t i = 0; i < cards.size() && out.size() < static_cast<size_t>(cap); ++i) {
            try {
                if (auto a = parse_card(cards[i], author, fetched_at)) out.push_back(std::move(*a));
            } catch (const cdp::BrowserGone&) {
                // Passed on so that a lost browser is not logged as one unreadable card and then
                // met again on each card that follows.
                throw;
            } catch (const std::exception& e) {
                log()->debug("Failed to parse post card {}: {}", i, e.what());
            }
        }

        // Comes after the card loop because downloading navigates this same page away from the
        // profile, and the card elements belong to that page.
        if (DOWNLOAD_VIDEOS()) {
            const std::filesystem::path folder = download_folder_for(user.id);
            for (const auto& article : out) {
                try {
                    // The returned path is not used: the file simply stays in the user's folder,
                    // and the article is the same with or without it.
                    download_weibo_video(article, browser, folder);
                } catch (const cdp::BrowserGone&) {
                    throw;
                } catch (const std::exception& e) {
                    log()->warn("Weibo video download failed for {}: {}", article.url, e.what());
                }
            }
        }
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        // Articles collected before the error are still returned, and the next user gets a turn.
        log()->error("Error fetching posts for {}: {}", user.id, e.what());
    }
    return out;
}

}  // namespace tarnwicket::platforms::weibo
