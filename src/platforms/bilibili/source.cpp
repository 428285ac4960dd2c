/*
 * Reads uploader pages in a logged-in browser and turns their video cards into Articles.
 * fetch_articles uses one browser for the whole run and calls fetch_uploader for each mid, which
 * scrolls the page, settles on a card layout and passes the elements on to parse_card. Changes in
 * the page are absorbed by fallbacks: several layouts, several title sources and finally the plain
 * video links. An ordinary error costs one card or the rest of one uploader, while a lost browser
 * is rethrown at each level so that a partial list is not taken for a full one.
 */
#include "platforms/bilibili/source.h"

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "browser/elements.h"
#include "cdp/browser.h"
#include "cdp/errors.h"
#include "platforms/bilibili/browser.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/pause.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::platforms::bilibili {

namespace {

using cdp::Element;
using browser::attr;
using browser::find_within;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.bilibili");
    return l;
}

// The card layouts Bilibili has used for uploader pages, newest first.
const char* const CARD_SELECTORS[] = {
    ".upload-video-card", ".bili-video-card", "li.small-item", ".small-item", ".list-list .list-item", ".video-list li",
};
// Tried in order until one yields text. Like the card selectors, these lack the "css:" prefix,
// which fetch_uploader adds; VIDEO_LINKS already has it.
const char* const NAME_SELECTORS[] = {"#h-name", ".h-name", ".username"};
constexpr const char* VIDEO_LINKS = "css:a[href*='/video/']";
// Counting inside the page avoids creating element handles on every scroll pass. The test is the
// same as in VIDEO_LINKS, so both see the same links.
constexpr const char* COUNT_VIDEO_LINKS =
    "Array.from(document.querySelectorAll('a')).filter(a => (a.getAttribute('href') || '').includes('/video/')).length";
constexpr size_t SUMMARY_MAX_CHARS = 200;

shell::DownloadSwitch g_download{"BILIBILI_DOWNLOAD_VIDEOS"};

bool title_missing(const std::string& t) { return t.empty() || t == PAID_TITLE; }

// The title attribute when it says something, else the element's text.
std::string title_or_text(const Element& el, bool skip_paid_attribute) {
    std::string t = attr(el, "title");
    if (!t.empty() && !(skip_paid_attribute && t == PAID_TITLE)) return t;
    return util::trim(el.text());
}

std::string absolute_video_url(const std::string& href) {
    if (href.rfind("//", 0) == 0) return "https:" + href;
    if (href.rfind("/", 0) == 0) return shell::host("bilibili.web") + href;
    return href;
}

// Shared by all cards of one uploader page. The browser and the name are borrowed, so both must
// outlive the parsing.
struct CardContext {
    const browser::BrowserHandle& browser;
    const std::string& uploader;
    fetchers::DateTime fetched_at;
};

// One card (or a bare link) as an Article; nothing when it has no usable link or video id.
std::optional<fetchers::Article> parse_card(const Element& card, bool bare_link, const CardContext& ctx) {
    // The link.
    std::optional<Element> link;
    if (card.tag_name() == "a") link = card;
    else {
        link = find_within(card, VIDEO_LINKS, CARD_LINK_WAIT_SEC);
        // Any link will do at this point; one that does not lead to a video is turned away by the
        // id check below.
        if (!link) link = card.find("tag:a");
    }
    if (!link) return std::nullopt;
    std::string href = attr(*link, "href");
    if (href.empty()) return std::nullopt;
    const std::string url = absolute_video_url(href);

    // The video id.
    const std::string video_id = video_id_from_url(url);
    if (video_id.empty()) return std::nullopt;

    // The title, from the first source that has one; members-only cards label their title element
    // with the paid mark, so that label does not count as a title.
    std::string title;
    // Each source is a function so that its page lookup, and the wait that goes with it, happens
    // only while a title is still missing. A paid mark may be stored here, but it still counts as
    // missing, so a later source can replace it.
    auto consider = [&](const std::function<std::string()>& source) {
        if (!title_missing(title)) return;
        std::string candidate = util::trim(source());
        if (!candidate.empty()) title = candidate;
    };
    if (!bare_link) {
        consider([&] {
            auto el = find_within(card, "css:.bili-video-card__title", CARD_TITLE_WAIT_SEC);
            return el ? title_or_text(*el, true) : std::string();
        });
    }
    consider([&] { return attr(*link, "title"); });
    consider([&] {
        const Element& holder = bare_link ? *link : card;
        auto img = find_within(holder, "css:.bili-cover-card__thumbnail img", CARD_TITLE_WAIT_SEC);
        if (!img) img = find_within(holder, "css:img", CARD_TITLE_WAIT_SEC);
        return img ? attr(*img, "alt") : std::string();
    });
    consider([&] { return attr(*link, "aria-label"); });
    // Fetched outside the title steps because the members-only check needs the parent even when a
    // title was found early.
    auto link_parent = link->parent();
    consider([&] {
        if (!link_parent) return std::string();
        auto el = find_within(*link_parent, "css:.title", CARD_PARENT_TITLE_WAIT_SEC);
        return el ? title_or_text(*el, false) : std::string();
    });
    if (!bare_link) {
        consider([&] {
            auto el = find_within(card, "css:.title", CARD_PARENT_TITLE_WAIT_SEC);
            return el ? title_or_text(*el, false) : std::string();
        });
    }

    // Members-only videos.
    auto paid_marked = [](const std::string& html) {
        return util::contains(html, "充电观看") || util::contains(html, PAID_TITLE);
    };
    // The parent is searched too, because the mark may sit beside the element; a bare link holds
    // little more than its own text and image.
    const bool paid = paid_marked(card.outer_html()) || (link_parent && paid_marked(link_parent->outer_html()));

    // Clean-up.
    title = clean_card_title(title, video_id);

    // Thumbnail.
    std::string thumbnail;
    if (auto img = find_within(card, "tag:img", CARD_IMAGE_WAIT_SEC)) thumbnail = fetchers::pick_img_url(&*img);
    // For a bare link the card is the link itself, so a second search would only repeat the first.
    if (thumbnail.empty() && !bare_link) {
        if (auto img = find_within(*link, "tag:img", CARD_IMAGE_WAIT_SEC)) thumbnail = fetchers::pick_img_url(&*img);
    }

    // Statistics.
    std::string play, danmaku, duration_text;
    // Two selectors may share one target, for layouts that name the same figure differently. The
    // first to give usable text wins, because a filled target is skipped below.
    const std::pair<const char*, std::string*> stats[] = {
        {".play", &play}, {".dm", &danmaku}, {".length", &duration_text}, {".duration", &duration_text},
        {".danmaku", &danmaku},
    };
    for (const auto& [selector, value] : stats) {
        auto el = find_within(card, std::string("css:") + selector, CARD_STAT_WAIT_SEC);
        if (!el) continue;
        std::string text = util::trim(el->text());
        if (text.empty() || text.rfind("http", 0) == 0 || !value->empty()) continue;
        // A length must contain a colon: "3:45" is accepted, while a plain "345" is left for the
        // next selector.
        if (value == &duration_text && !util::contains(text, ":")) continue;
        *value = text;
    }

    // Length.
    std::optional<long long> duration = duration_text.empty() ? std::nullopt : card_duration_seconds(duration_text);

    // Content.
    std::vector<std::string> lines;
    if (!thumbnail.empty())
        lines.push_back("<div style=\"margin-bottom: 20px;\"><a href=\"" + url + "\"><img src=\"" + thumbnail +
                        "\" style=\"max-width: 100%; height: auto;\" /></a></div>");
    lines.push_back("<p><strong>UP Master:</strong> " + ctx.uploader + "</p>");
    std::vector<std::string> stat_parts;
    if (!play.empty()) stat_parts.push_back("<strong>Views:</strong> " + play);
    if (!danmaku.empty()) stat_parts.push_back("<strong>Danmaku:</strong> " + danmaku);
    if (!duration_text.empty()) stat_parts.push_back("<strong>Duration:</strong> " + duration_text);
    if (!stat_parts.empty()) {
        std::string p = "<p>";
        for (size_t i = 0; i < stat_parts.size(); ++i) p += (i ? " | " : "") + stat_parts[i];
        lines.push_back(p + "</p>");
    }
    if (paid) lines.push_back("<p><strong>⚠️ Paid Content</strong></p>");
    lines.push_back("<p><a href=\"" + url + "\">Watch Video</a></p>");
    // The download runs inside the parsing, so each video holds up the cards after it until the
    // extractor ends. When it fails, the Article is still made, only without the local path.
    if (DOWNLOAD_VIDEOS()) {
        if (paid) {
            lines.push_back("<p><em>Paid content cannot be downloaded</em></p>");
        } else {
            log()->info("Downloading video {}...", video_id);
            if (auto path = download_video(video_id, std::nullopt, &ctx.browser))
                lines.push_back("<p><strong>Local Path:</strong> " + path->string() + "</p>");
        }
    }
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += (i ? "\n" : "") + lines[i];

    // Summary.
    std::string summary = title;
    // Gives for example "Title | Views: 12 | 3:45". The adapter reads the length back from this
    // text when the Article has none, so the format matters beyond display.
    if (!play.empty()) summary += " | Views: " + play;
    if (!duration_text.empty()) summary += " | " + duration_text;

    fetchers::Article a;
    a.url = url;
    // The adapter strips this prefix again when it builds the item's title.
    a.title = "[" + ctx.uploader + "] " + title;
    // The time of the fetch: no upload date is read from the card, so all Articles of one page
    // carry the same time.
    a.published_at = ctx.fetched_at;
    a.content = std::move(content);
    // The cut is made by characters rather than bytes, so multi-byte text stays valid. A very long
    // title can push the views and the length out of the summary.
    a.summary = util::utf8_prefix(summary, SUMMARY_MAX_CHARS);
    a.category = "Video";
    a.author = ctx.uploader;
    a.duration_sec = duration;
    a.is_video = true;
    return a;
}

// Parses elements in order until `cap` Articles exist; a failing element is logged and skipped. A
// browser that is gone fails every card left, so it ends the fetch instead of thinning it out.
void parse_into(std::vector<fetchers::Article>& out, const std::vector<Element>& elements, bool bare_links, size_t cap,
                const CardContext& ctx) {
    // The cap counts Articles, not elements, so cards that fail or give nothing do not use it up.
    for (size_t i = 0; i < elements.size() && out.size() < cap; ++i) {
        try {
            if (auto a = parse_card(elements[i], bare_links, ctx)) out.push_back(std::move(*a));
        } catch (const cdp::BrowserGone&) {
            // Handlers are tried in order, so this one has to stand before the general one, which
            // would log the loss and carry on with the next card.
            throw;
        } catch (const std::exception& e) {
            log()->warn("Failed to parse video card {}: {}", i, e.what());
        }
    }
}

}  // namespace

bool DOWNLOAD_VIDEOS() { return g_download.on(); }

void set_download_videos_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

std::string video_id_from_url(const std::string& url) {
    static const std::regex bv(R"(BV[A-Za-z0-9]+)");
    static const std::regex av(R"(av(\d+))");
    std::smatch m;
    // BV is looked for first anywhere in the address, and av only when there is none:
    // "/video/BV1ab/?p=2" gives "BV1ab" and "/video/av123" gives "av123".
    if (std::regex_search(url, m, bv)) return m[0].str();
    if (std::regex_search(url, m, av)) return "av" + m[1].str();
    return {};
}

std::string clean_card_title(const std::string& title, const std::string& video_id) {
    static const std::regex blanks(R"(\s+)");
    std::string t = std::regex_replace(title, blanks, " ");
    std::string bare;
    for (char c : t)
        if (c != '.' && c != ',' && c != ':') bare += c;
    // Catches figures picked up in place of a title: "12:34" is reduced to "1234" and replaced by
    // the video id. A title made only of such punctuation leaves nothing to test and does not
    // count as digits.
    const bool only_digits = !bare.empty() && bare.find_first_not_of("0123456789") == std::string::npos;
    // The id stands in for an unusable title, so the result is non-empty whenever the id is.
    if (t.empty() || util::utf8_length(t) < 2 || only_digits) return video_id;
    return t;
}

std::optional<long long> card_duration_seconds(const std::string& text) {
    std::vector<long long> n;
    // Every part must be a number, and only two or three parts make a length: "3:45" gives 3 * 60
    // + 45 = 225 and "1:02:03" gives 3723, while "45" alone gives nothing.
    for (const auto& part : util::split(text, ':')) {
        auto v = util::parse_int(part);
        if (!v) return std::nullopt;
        n.push_back(*v);
    }
    if (n.size() == 3) return n[0] * 3600 + n[1] * 60 + n[2];
    if (n.size() == 2) return n[0] * 60 + n[1];
    return std::nullopt;
}

BilibiliUPGenerator::BilibiliUPGenerator(bool history_mode) : history_mode_(history_mode) {}

int BilibiliUPGenerator::per_uploader_cap() const {
    // The mode is fixed at construction and decides which option is read; a cap set for the other
    // mode has no effect.
    if (history_mode_) return options_.cap("MAX_VIDEOS_HISTORY").value_or(DEFAULT_MAX_VIDEOS_HISTORY);
    return options_.cap("MAX_VIDEOS_DAILY").value_or(DEFAULT_MAX_VIDEOS_DAILY);
}

std::vector<fetchers::Article> BilibiliUPGenerator::fetch_articles() {
    // A profile that is not ready yields an empty list here, the same as an uploader without
    // videos. A caller that must tell them apart has to check first, as BilibiliSource does.
    auto [ready, reason] = check_bilibili_ready();
    if (!ready) {
        log()->error("{}", reason);
        return {};
    }
    browser::BrowserHandle browser = create_bilibili_browser(false);
    if (!browser) return {};

    std::vector<fetchers::Article> all;
    try {
        const int own = per_uploader_cap();
        // The cap holds for each uploader, not for the total: two mids with a cap of 5 can give 10
        // Articles.
        const int cap = fetchers::run_capped(own, options_);
        log()->info("{} mode: fetching up to {} videos per UP", history_mode_ ? "History" : "Daily", own);
        if (cap < own) log()->info("Run cap (--max {}) overrides per-UP limit {}", cap, own);
        for (const auto& mid : options_.input("UP_MIDS").value_or(std::vector<std::string>{})) {
            log()->info("Fetching videos from UP master {}", mid);
            auto videos = fetch_uploader(browser, mid, cap);
            log()->info("Found {} videos from UP master {}", videos.size(), mid);
            for (auto& v : videos) all.push_back(std::move(v));
        }
    } catch (const cdp::BrowserGone& e) {
        // What was read before is incomplete: the fetch fails as a whole and the caller says why.
        log()->error("Bilibili fetch failed: {}", e.what());
        try {
            browser.quit();
        } catch (...) {
            util::note_ignored_error("platforms/bilibili/source: browser.quit() of a lost browser");
        }
        // The inner handler has ended by now, so this rethrows the lost-browser error and not one
        // raised by quit().
        throw;
    } catch (const std::exception& e) {
        // Other errors keep the Articles collected so far and go on to the normal quit below.
        log()->error("Bilibili fetch failed: {}", e.what());
    }
    try {
        browser.quit();  // a pooled handle goes back to the pool
    } catch (...) {
        util::note_ignored_error("platforms/bilibili/source: browser.quit()");
    }
    return all;
}

std::vector<fetchers::Article> BilibiliUPGenerator::fetch_uploader(const browser::BrowserHandle& browser, const std::string& mid,
                                                         int cap) {
    std::vector<fetchers::Article> out;
    // Besides saving a page load, this keeps a negative cap from turning into a huge number when
    // it is converted to size_t below.
    if (cap <= 0) return out;
    try {
        const cdp::PageHandle& page = browser.page();
        page.open(shell::host_url("bilibili.space", "/" + mid + "/video"));
        util::pause_for(PAGE_OPEN_WAIT_SEC);

        std::string uploader;
        for (const char* selector : NAME_SELECTORS) {
            auto el = page.find(std::string("css:") + selector, util::scaled_wait(NAME_WAIT_SEC));
            if (!el) continue;
            std::string name = util::trim(el->text());
            if (!name.empty()) {
                uploader = name;
                break;
            }
        }
        // A page without a readable name still gets an author: mid 42 becomes "UP42".
        if (uploader.empty()) uploader = "UP" + mid;

        // Uploader pages load more cards as they are scrolled; stop once there are plenty, at the end
        // of the list, or when scrolling stops bringing new ones.
        long long previous = 0;
        int unchanged = 0;
        for (int pass = 1; pass <= MAX_SCROLL_PASSES; ++pass) {
            page.scroll_to_bottom();
            util::pause_for(SCROLL_WAIT_SEC);
            auto counted = page.run_script(COUNT_VIDEO_LINKS);
            // A script result that is not an integer counts as zero links, so a page that never
            // answers properly ends the loop through the no-growth test.
            const long long count = counted.is_number_integer() ? counted.get<long long>() : 0;
            // One card can hold more than one link to its video, so twice the cap is awaited: for
            // a cap of 10, scrolling stops at 20 links. The LL keeps the product from overflowing
            // an int.
            if (count >= 2LL * cap) break;
            if (page.find(std::string("text:") + END_OF_LIST_TEXT, util::scaled_wait(END_OF_LIST_WAIT_SEC))) break;
            // Only passes in a row count, since any change in the number resets the tally. The
            // first pass is compared with zero, so an empty page is already one pass without
            // growth.
            if (count == previous) {
                if (++unchanged >= NO_GROWTH_PASSES) break;
            } else {
                unchanged = 0;
                log()->info("Scroll {}: {} (+{})", pass, count, count - previous);
            }
            previous = count;
        }

        // Taken once scrolling is over, and used both when no layout matches and when the matched
        // cards yield nothing.
        const std::vector<Element> links = page.find_all(VIDEO_LINKS);
        auto first_links = [&] {
            return std::vector<Element>(links.begin(), links.begin() + std::min(links.size(), static_cast<size_t>(cap)));
        };
        std::vector<Element> cards;
        bool bare = false;
        for (const char* selector : CARD_SELECTORS) {
            // The first layout with a match is used alone; adding up the matches would repeat
            // cards, since ".small-item" also finds what "li.small-item" does.
            cards = page.find_all(std::string("css:") + selector, util::scaled_wait(CARD_SELECTOR_WAIT_SEC));
            if (!cards.empty()) {
                log()->info("Using {}", selector);
                break;
            }
        }
        if (cards.empty()) {
            if (links.empty()) {
                log()->warn("No videos found for UP {}", mid);
                return out;
            }
            log()->info("Falling back to direct links");
            cards = first_links();
            bare = true;
        }

        const CardContext ctx{browser, uploader, fetchers::DateTime::utc(std::chrono::system_clock::now())};
        parse_into(out, cards, bare, static_cast<size_t>(cap), ctx);
        // A layout may match while none of its cards can be read. The retry runs only when nothing
        // was produced, so it cannot add duplicates, and not after bare links, which have just
        // been tried.
        if (out.empty() && !links.empty() && !bare) {
            log()->info("Parse failed, fallback to direct links");
            parse_into(out, first_links(), true, static_cast<size_t>(cap), ctx);
        }
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        // Articles parsed before the error are still in the list and are returned, and the caller
        // moves on to the next mid.
        log()->error("Error fetching mid={}: {}", mid, e.what());
    }
    return out;
}

}  // namespace tarnwicket::platforms::bilibili
