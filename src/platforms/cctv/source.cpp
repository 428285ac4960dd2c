/*
 * Turns CCTV column pages into video articles. For each configured column, the generator gets the
 * page's HTML from its renderer, reads the column name and the video links out of it by text
 * search, takes the date from the link's path and asks the length query for the duration. The cap
 * is shared by the whole run, so each column gets only what earlier ones left over. A failing
 * column does not stop the others; its error surfaces only when the run ends with no article.
 */
#include "platforms/cctv/source.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>

#include "browser/launch_options.h"
#include "cdp/browser.h"
#include "fetchers/adapters.h"
#include "media/media_extractor.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::cctv {

namespace {

using fetchers::Article;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.cctv");
    return l;
}

// Puts a backslash before each regex metacharacter, so "a.b" becomes "a\.b" and its dot matches
// only a dot, not any character.
std::string escape_regex(const std::string& s) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : s) {
        if (special.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// An absolute address on the CCTV domain (any run of letters, digits and dots before it) whose path
// ends in a video page name.
const std::regex& video_href_rule() {
    // The compiled rule is kept per thread and rebuilt only when the configured domain changes, so
    // no lock is needed. The returned reference belongs to the calling thread, and a later call
    // there may replace what it refers to.
    thread_local std::string domain;
    thread_local std::regex rule;
    const std::string now = shell::host_domain("cctv.domain");
    if (now != domain) {
        domain = now;
        rule = std::regex("^https?://[A-Za-z0-9.]*" + escape_regex(domain) + R"((:\d+)?/[^"\s]*VIDE[A-Za-z0-9]+\.shtml$)",
                          std::regex::icase);
    }
    return rule;
}

// Finds needle without regard to ASCII case and returns a byte offset into the original text,
// which callers can pass straight to substr. Writing the bound as a sum keeps a needle longer than
// the text from wrapping the unsigned size.
size_t ifind(const std::string& hay, const std::string& needle, size_t from) {
    const std::string lower = util::to_lower(needle);
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) == lower[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string::npos;
}

// The double-quoted href of an opening tag's attribute text, if any.
std::optional<std::string> quoted_href(const std::string& attrs) {
    // The name must start the text or follow whitespace, so "data-href" is not taken for "href".
    static const std::regex href(R"re((?:^|\s)href\s*=\s*"([^"]*)")re", std::regex::icase);
    std::smatch m;
    if (std::regex_search(attrs, m, href)) return m[1].str();
    return std::nullopt;
}

}  // namespace

std::string column_name(const std::string& html) {
    const size_t open = ifind(html, "<title>", 0);
    if (open != std::string::npos) {
        // 7 is the length of "<title>". The search wants that exact tag, so a title tag with
        // attributes leads to the default name.
        const size_t start = open + 7;
        const size_t close = ifind(html, "</title>", start);
        if (close != std::string::npos) {
            std::string name = util::trim(std::string_view(html).substr(start, close - start));
            if (!name.empty() && name.find('<') == std::string::npos && name.find('|') == std::string::npos)
                return name;
        }
    }
    return DEFAULT_COLUMN_NAME;
}

std::vector<VideoLink> video_links(const std::string& html) {
    std::vector<VideoLink> out;
    const std::regex& rule = video_href_rule();
    size_t pos = 0;
    while ((pos = ifind(html, "<a", pos)) != std::string::npos) {
        // The scan resumes just past "<a" unless a link is accepted, so rejecting one anchor
        // cannot hide another that starts inside its text.
        const size_t name_end = pos + 2;
        pos = name_end;
        // Whitespace must follow "<a"; this keeps out other tags with the same start, such as
        // "<abbr>" and "<article>".
        if (name_end >= html.size() || !std::isspace(static_cast<unsigned char>(html[name_end]))) continue;
        const size_t tag_end = html.find('>', name_end);
        // With no closing bracket left, no later anchor can be complete either, so the scan ends
        // instead of moving on. The same holds for a missing "</a>" below.
        if (tag_end == std::string::npos) break;
        const size_t close = ifind(html, "</a>", tag_end + 1);
        if (close == std::string::npos) break;
        const std::string inner = html.substr(tag_end + 1, close - tag_end - 1);
        if (inner.find('<') != std::string::npos) continue;  // nested tags: not a plain link
        auto href = quoted_href(html.substr(name_end, tag_end - name_end));
        if (!href || !std::regex_match(*href, rule)) continue;
        out.push_back({*href, util::trim(inner)});
        pos = close + 4;
    }
    return out;
}

std::optional<fetchers::DateTime> date_from_url(const std::string& url) {
    static const std::regex day_rule(R"(/(\d{4})/(\d{2})/(\d{2})/VIDE)");
    std::smatch m;
    // Works on the path alone: four, two and two digits directly before "VIDE". The fixed digit
    // counts also keep the number conversions below from overflowing.
    if (!std::regex_search(url, m, day_rule)) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year(std::stoi(m[1].str())), month(std::stoul(m[2].str())), day(std::stoul(m[3].str()))};
    // Digits can fit the pattern and still name no day: 2023/02/29 is turned down here.
    if (!ymd.ok()) return std::nullopt;
    // Midnight in Shanghai is 16:00 UTC of the day before.
    return fetchers::DateTime::shanghai(sys_days(ymd) - hours(8));
}

std::optional<long long> parse_length(const std::string& printed) {
    const std::string v = util::trim(printed);
    if (v.empty() || v == "NA") return std::nullopt;
    char* end = nullptr;
    const double secs = std::strtod(v.c_str(), &end);
    // The whole text must be a number: for "12:34" strtod stops at the colon and nothing is
    // returned. The negated comparison also rejects NaN, and the upper limit keeps infinity and
    // huge values away from the integer cast. "93.7" passes and is cut to 93.
    if (end == v.c_str() || *end != '\0' || !(secs >= 0) || secs > 1e12) return std::nullopt;
    return static_cast<long long>(secs);
}

std::string render_column_page(const std::string& url) {
    auto opts = browser::launch_options_for(browser::LaunchSite::bare_headless, "cctv", true);
    auto browser = cdp::Browser::launch(opts);
    std::string html;
    try {
        browser->open(url);
        // A refusal (403, 404, 5xx) still renders an error page; the document's own status tells it
        // apart from a column.
        const auto status = browser->run_script(
            "(() => { const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseStatus || 0 : 0; })()");
        // A status of 0 means the page reported none and is let through; only a known 400 or above
        // is refused, before the render wait is spent.
        if (status.is_number_integer() && status.get<long long>() >= 400)
            throw std::runtime_error("HTTP " + std::to_string(status.get<long long>()));
        // The page fills its list by script after loading, so reading the HTML without this wait
        // could miss the links.
        util::pause_for(RENDER_WAIT_SEC);
        html = browser->html();
    } catch (...) {
        // Closing has its own try block so that an error from quit cannot replace the one being
        // rethrown.
        try {
            browser->quit();
        } catch (...) {
            util::note_ignored_error("cctv/source: closing the browser after a failed read");
        }
        throw;
    }
    // The HTML is already in hand here, so a failed close is noted and the result still returned.
    try {
        browser->quit();
    } catch (...) {
        util::note_ignored_error("cctv/source: closing the browser");
    }
    return html;
}

std::optional<long long> query_video_length(const std::string& video_url) {
    const std::string extractor = media::media_extractor_path();
    // Without an extractor the length is simply unknown; the article is still made, with no
    // duration.
    if (extractor.empty()) return std::nullopt;
    auto printed = media::media_extractor_print_field(extractor, video_url, "duration",
                                                         std::chrono::seconds(LENGTH_QUERY_TIMEOUT_SEC));
    return printed ? parse_length(*printed) : std::nullopt;
}

CCTVColumnGenerator::CCTVColumnGenerator() : CCTVColumnGenerator(render_column_page, query_video_length) {}

CCTVColumnGenerator::CCTVColumnGenerator(PageRenderer renderer, LengthQuery length)
    : render_(std::move(renderer)), length_(std::move(length)) {}

std::vector<Article> CCTVColumnGenerator::fetch_articles() {
    const auto columns = options_.input("COLUMN_URLS").value_or(std::vector<std::string>{});
    if (columns.empty()) {
        log()->warn("CCTV: no COLUMN_URLS configured");
        return {};
    }
    const int cap_opt = options_.cap("MAX_VIDEOS").value_or(DEFAULT_MAX_VIDEOS);
    // A negative cap becomes 0 before the cast, which would otherwise turn it into a huge unsigned
    // number. With 0 the loop ends before any page is rendered.
    const size_t cap = cap_opt < 0 ? 0 : static_cast<size_t>(cap_opt);
    std::vector<Article> out;
    std::optional<std::string> failure;
    for (const auto& url : columns) {
        if (out.size() >= cap) break;
        log()->info("CCTV fetching column: {}", url);
        try {
            // Passes on what is left of the cap: with a cap of 10 and 7 articles gathered, this
            // column may add 3. The check above keeps the subtraction from going below zero.
            auto got = fetch_column(url, cap - out.size());
            out.insert(out.end(), got.begin(), got.end());
        } catch (const fetchers::SourceFailed& e) {
            // Only the first reason is kept, and it is dropped if another column delivers.
            if (!failure) failure = e.what();
        }
    }
    // A column page that could not be rendered, or that shows no video at all, is a failed fetch.
    if (out.empty() && failure) throw fetchers::SourceFailed(*failure);
    return out;
}

std::vector<Article> CCTVColumnGenerator::fetch_column(const std::string& url, size_t cap) {
    std::vector<Article> out;
    std::string html;
    try {
        html = render_(url);
    } catch (const std::exception& e) {
        // Any standard exception from the renderer is turned into SourceFailed, the one type the
        // caller's loop catches to carry on with the next column.
        const std::string message = "CCTV browser fetch failed for " + url + ": " + e.what();
        log()->error("{}", message);
        throw fetchers::SourceFailed(message);
    }
    const std::string name = column_name(html);
    const auto links = video_links(html);
    if (links.empty()) {
        // Every column lists videos: a page without a single video link is a verification or error
        // page, or a column address that is not one.
        const std::string message = "CCTV " + name + ": no video links on the column page " + url;
        log()->error("{}", message);
        throw fetchers::SourceFailed(message);
    }
    std::set<std::string> seen;
    for (const auto& link : links) {
        if (out.size() >= cap) break;
        // A link counts as seen at its first occurrence, even when that one is not taken.
        if (!seen.insert(link.url).second) continue;
        // Link texts under two characters are skipped. Because the address is already marked as
        // seen, a later link to the same video with a longer text is skipped too.
        if (util::utf8_length(link.text) < 2) continue;
        Article a;
        a.url = link.url;
        a.title = "[" + name + "] " + link.text;
        // A link without a usable date in its path gets the time of the fetch.
        a.published_at = date_from_url(link.url).value_or(fetchers::DateTime::shanghai(std::chrono::system_clock::now()));
        a.content = "<p>" + link.text + "</p><p><a href=\"" + link.url + "\">在央视网播放 &rarr;</a></p>";
        a.summary = link.text;
        a.author = name;
        a.category = "央视";
        // This is the slow step, one query for each accepted link, so the cap, repeat and text
        // checks all come before it.
        a.duration_sec = length_(link.url);
        a.is_video = true;
        out.push_back(std::move(a));
    }
    log()->info("CCTV {}: {} articles", name, out.size());
    return out;
}

}  // namespace tarnwicket::platforms::cctv
