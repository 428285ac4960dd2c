#include "platforms/douyin/source.h"

#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include "browser/elements.h"
#include "cdp/browser.h"
#include "cdp/errors.h"
#include "fetchers/source_errors.h"
#include "net/http_client.h"
#include "platforms/douyin/browser.h"
#include "platforms/douyin/download.h"
#include "platforms/douyin/page_reading.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/escape.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::douyin {

namespace {

using cdp::Element;
using browser::attr;
using browser::find_within;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.douyin");
    return l;
}

// The layouts Douyin has used for the nickname and the post list, newest first.
const char* const NICKNAME_SELECTORS[] = {"[data-e2e=\"user-info-nickname\"]", ".user-info-nickname",
                                          "h1[class*=\"nickname\"]", "h1"};
const char* const CARD_SELECTORS[] = {"[data-e2e=\"user-post-item\"]", ".user-post-item", "ul li[data-index]",
                                      ".video-card"};
const char* const CARD_TITLE_SELECTORS[] = {"[data-e2e=\"user-post-item-desc\"]", ".title", "p[class*=\"title\"]"};
constexpr const char* POST_LINKS = "css:a[href*='/video/'], a[href*='/note/']";
constexpr const char* COUNT_POST_LINKS =
    "Array.from(document.querySelectorAll('a')).filter(a => { const h = a.getAttribute('href') || ''; "
    "return h.includes('/video/') || h.includes('/note/'); }).length";
constexpr const char* CATEGORY = "抖音";
constexpr const char* CAPTCHA_LINE = "Captcha detected, please solve in browser and rerun";

shell::DownloadSwitch g_download_videos{"DOUYIN_DOWNLOAD_VIDEOS"};
shell::DownloadSwitch g_download_images{"DOUYIN_DOWNLOAD_IMAGES"};

bool login_wall(const std::string& html) {
    return util::contains(html, "扫码登录") || util::contains(html, "登录抖音");
}

// Douyin throttles clients that load pages at a steady beat: each page gets a random 3 to 5 seconds.
void random_page_wait() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_real_distribution<double> draw(PAGE_WAIT_MIN_SEC, PAGE_WAIT_MAX_SEC);
    const double seconds = draw(rng);
    log()->info("Waiting {:.1f}s to avoid anti-scraping...", seconds);
    util::pause_for(seconds);
}

// The page's post links, waiting up to the (scaled) limit for the first; a count that fails is 0, but a
// browser that is gone ends the fetch.
long long count_post_links(const cdp::PageHandle& page) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(util::scaled_wait(LINK_COUNT_WAIT_SEC));
    while (true) {
        long long count = 0;
        try {
            auto counted = page.run_script(COUNT_POST_LINKS);
            count = counted.is_number_integer() ? counted.get<long long>() : 0;
        } catch (const cdp::BrowserGone&) {
            throw;
        } catch (const std::exception& e) {
            log()->debug("Counting post links failed: {}", e.what());
        }
        if (count > 0 || std::chrono::steady_clock::now() >= deadline) return count;
        std::this_thread::sleep_for(browser::ELEMENT_POLL);
    }
}

std::string absolute_post_url(const std::string& href) {
    if (href.rfind("//", 0) == 0) return "https:" + href;
    if (href.rfind("/", 0) == 0) return shell::host("douyin.web") + href;
    return href;
}

std::string canonical_profile_url(const std::string& sec_uid) { return shell::host_url("douyin.web", "/user/" + sec_uid); }

// One card as its descriptor; nothing when it has no usable post link.
std::optional<CardDescriptor> read_card(const Element& card) {
    std::optional<Element> link;
    if (card.tag_name() == "a") link = card;
    else link = find_within(card, POST_LINKS, CARD_LINK_WAIT_SEC);
    if (!link) return std::nullopt;
    const std::string href = attr(*link, "href");
    if (href.empty()) return std::nullopt;

    CardDescriptor d;
    d.href = absolute_post_url(href);
    auto kind = post_type_and_id(d.href);
    if (!kind) return std::nullopt;
    d.aweme_type = kind->first;
    d.aweme_id = kind->second;

    for (const char* selector : CARD_TITLE_SELECTORS) {
        auto el = find_within(card, std::string("css:") + selector, CARD_PART_WAIT_SEC);
        if (!el) continue;
        std::string t = attr(*el, "title");
        if (t.empty()) t = util::trim(el->text());
        if (!t.empty()) {
            d.list_title = t;
            break;
        }
    }
    auto img = find_within(card, "tag:img", CARD_PART_WAIT_SEC);
    if (d.list_title.empty() && img) d.list_title = attr(*img, "alt");
    if (d.list_title.empty()) d.list_title = d.aweme_type + "_" + d.aweme_id;
    if (img) d.thumbnail = fetchers::pick_img_url(&*img);
    return d;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// A note's Article from its detail page; nothing when the page cannot be opened or wants a login.
std::optional<fetchers::Article> note_article(const cdp::PageHandle& page, const CardDescriptor& card,
                                              const std::string& author, const fetchers::DateTime& fetched_at) {
    log()->info("Note detail: {}", card.href);
    try {
        page.open(card.href);
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("Failed to open note {}: {}", card.href, e.what());
        return std::nullopt;
    }
    random_page_wait();
    const std::string html = page.html();
    if (html.empty() || login_wall(html)) {
        log()->warn("Note detail blocked by login: {}", card.href);
        return std::nullopt;
    }
    const NotePage note = read_note_page(html);
    const std::string& desc = note.meta.desc;
    std::string title = note.title;
    if (title.empty() && !desc.empty())
        title = util::utf8_prefix(desc, 50) + (util::utf8_length(desc) > 50 ? "…" : "");
    if (title.empty()) title = card.list_title;
    std::vector<std::string> photos = note.photos;
    if (photos.empty() && !card.thumbnail.empty()) photos.push_back(card.thumbnail);
    log()->info("Note {}: {} photos, desc {} chars", card.aweme_id, photos.size(), util::utf8_length(desc));

    fetchers::Article a;
    a.url = card.href;
    a.title = "[" + author + "] " + title;
    a.published_at = note.meta.published_at ? *note.meta.published_at : fetched_at;
    a.summary = util::utf8_prefix(desc.empty() ? title : desc, SUMMARY_MAX_CHARS);
    a.content = note_content(author, card.href, photos, desc);
    a.author = author;
    a.images = std::move(photos);
    a.category = CATEGORY;
    a.is_video = false;
    return a;
}

}  // namespace

bool DOWNLOAD_VIDEOS() { return g_download_videos.on(); }

bool DOWNLOAD_IMAGES() { return g_download_images.on(); }

void set_downloads_for_tests(std::optional<bool> videos, std::optional<bool> images) {
    g_download_videos.set_for_tests(videos);
    g_download_images.set_for_tests(images);
}

std::string sec_uid_in(const std::string& url) {
    const auto p = url.find("/user/");
    if (p == std::string::npos) return {};
    const auto start = p + 6;
    const auto end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

UserTarget parse_user_input(const std::string& input) {
    const std::string text = util::trim(input);
    if (text.empty()) return {};
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) return {text, canonical_profile_url(text)};

    if (util::url_authority(text) == util::to_lower(shell::host_authority("douyin.short"))) {
        net::RequestOptions options;
        options.headers = {{"User-Agent", SHORT_LINK_USER_AGENT}};
        options.timeout = std::chrono::seconds(SHORT_LINK_TIMEOUT_SEC);
        options.follow_redirects = true;
        const net::HttpResponse r = net::head(text, options);
        if (!r.transport_ok()) {
            log()->warn("Failed to expand short URL {}: {}", text, r.error.empty() ? "no answer" : r.error);
            return {text, text};
        }
        const std::string final_url = r.final_url.empty() ? text : r.final_url;
        const std::string sec_uid = sec_uid_in(final_url);
        if (sec_uid.empty()) {
            log()->warn("Short URL {} did not resolve to a user page (got {})", text, final_url);
            return {text, final_url};
        }
        return {sec_uid, canonical_profile_url(sec_uid)};
    }

    const std::string sec_uid = sec_uid_in(text);
    if (!sec_uid.empty()) return {sec_uid, canonical_profile_url(sec_uid)};
    return {text, text};
}

std::optional<std::pair<std::string, std::string>> post_type_and_id(const std::string& url) {
    static const std::regex re(R"(/(video|note)/(\d+))");
    std::smatch m;
    if (!std::regex_search(url, m, re)) return std::nullopt;
    return std::make_pair(m[1].str(), m[2].str());
}

fetchers::Article video_article(const CardDescriptor& card, const std::string& author,
                                const fetchers::DateTime& fetched_at) {
    const std::string a = util::escape_html(author), url = util::escape_html(card.href), title = util::escape_html(card.list_title);
    std::vector<std::string> lines = {"<div style=\"font-size:16px;line-height:1.8;color:#333\">",
                                      "<p><strong>作者：</strong>" + a + "</p>"};
    if (!card.thumbnail.empty())
        lines.push_back("<p><a href=\"" + url + "\"><img src=\"" + util::escape_html(card.thumbnail) + "\" alt=\"" + title +
                        "\" style=\"max-width:100%;height:auto;border-radius:8px\" /></a></p>");
    lines.push_back("<p>" + title + "</p>");
    lines.push_back("<p style=\"margin-top:12px\"><a href=\"" + url + "\" style=\"color:#fe2c55\">查看原视频 &rarr;</a></p>");
    lines.push_back("</div>");

    fetchers::Article article;
    article.url = card.href;
    article.title = "[" + author + "] " + card.list_title;
    article.published_at = fetched_at;
    article.summary = card.list_title;
    article.content = join_lines(lines);
    article.author = author;
    if (!card.thumbnail.empty()) article.images.push_back(card.thumbnail);
    article.category = CATEGORY;
    article.is_video = true;
    return article;
}

std::string note_content(const std::string& author, const std::string& url, const std::vector<std::string>& photos,
                         const std::string& desc) {
    std::vector<std::string> lines = {"<div style=\"font-size:16px;line-height:1.8;color:#333\">",
                                      "<p style=\"color:#888;font-size:13px\"><strong>作者：</strong>" +
                                          util::escape_html(author) + " · 图文笔记 · " + std::to_string(photos.size()) +
                                          " 张</p>"};
    for (const auto& photo : photos)
        lines.push_back("<p><img src=\"" + util::escape_html(photo) +
                        "\" style=\"max-width:100%;height:auto;border-radius:8px;margin:6px 0\" /></p>");
    if (!desc.empty()) lines.push_back("<div style=\"margin-top:12px;white-space:pre-wrap\">" + util::escape_html(desc) + "</div>");
    lines.push_back("<p style=\"margin-top:16px\"><a href=\"" + util::escape_html(url) +
                    "\" style=\"color:#fe2c55\">在抖音查看 &rarr;</a></p>");
    lines.push_back("</div>");
    return join_lines(lines);
}

std::string short_uid(const std::string& sec_uid) { return util::utf8_prefix(sec_uid, 24); }

std::vector<fetchers::Article> DouyinUserGenerator::fetch_articles() {
    auto [ready, reason] = check_douyin_ready();
    if (!ready) {
        log()->error("{}", reason);
        return {};
    }
    browser::BrowserHandle browser = create_douyin_browser(false);
    if (!browser) return {};
    // The pooled browser goes back to the pool however the run ends, a wall or a lost browser included.
    browser::QuitOnExit release(browser, "platforms/douyin/source: browser.quit()");

    const int own = options_.cap("MAX_VIDEOS").value_or(DEFAULT_MAX_VIDEOS);
    const int cap = fetchers::run_capped(own, options_);
    if (cap < own) log()->info("Run cap (--max {}) overrides DOUYIN_MAX_VIDEOS={}", cap, own);

    std::vector<fetchers::Article> all;
    for (const auto& input : options_.input("USER_INPUTS").value_or(std::vector<std::string>{})) {
        const UserTarget target = parse_user_input(input);
        if (target.profile_url.empty()) {
            log()->warn("Skipping an empty user input");
            continue;
        }
        const std::string who = short_uid(target.sec_uid);
        log()->info("Fetching videos from user {}... (URL: {})", who, target.profile_url);
        auto posts = fetch_user(browser, target, cap);
        log()->info("Found {} videos from {}", posts.size(), who);
        for (auto& p : posts) all.push_back(std::move(p));
    }
    return all;
}

std::vector<fetchers::Article> DouyinUserGenerator::fetch_user(const browser::BrowserHandle& browser,
                                                               const UserTarget& target, int cap) {
    std::vector<fetchers::Article> out;
    if (cap <= 0) return out;
    const std::string who = short_uid(target.sec_uid);
    try {
        const cdp::PageHandle& page = browser.page();
        page.open(target.profile_url);
        random_page_wait();
        const std::string landed = page.url();
        log()->info("Current URL: {}", landed);

        const std::string html = page.html();
        if (util::contains(html, "验证") && util::contains(util::to_lower(html), "verify")) {
            log()->warn(CAPTCHA_LINE);
            // An empty list here would be recorded as a fetch that found nothing.
            throw fetchers::SourceBlocked(CAPTCHA_LINE);
        }
        if (login_wall(html)) {
            log()->warn("Login required — Douyin profile may have expired");
            return out;
        }
        // Douyin sends a profile it will not show to its home page, whose list is other people's videos:
        // reading it would fill this user's timeline with strangers' posts.
        if (!sec_uid_in(target.profile_url).empty() && sec_uid_in(landed).empty()) {
            log()->warn("Profile page redirected to {}", landed);
            return out;
        }

        std::string author;
        for (const char* selector : NICKNAME_SELECTORS) {
            auto el = page.find(std::string("css:") + selector, util::scaled_wait(NAME_WAIT_SEC));
            if (!el) continue;
            std::string name = util::trim(el->text());
            if (!name.empty()) {
                author = name;
                break;
            }
        }
        if (author.empty()) author = "User" + util::utf8_prefix(target.sec_uid, 8);

        // The list grows as the page is scrolled; stop once there are plenty or scrolling brings no more.
        long long previous = 0;
        int unchanged = 0;
        for (int pass = 1; pass <= MAX_SCROLL_PASSES; ++pass) {
            page.scroll_to_bottom();
            util::pause_for(SCROLL_WAIT_SEC);
            const long long count = count_post_links(page);
            if (count >= 2LL * cap) {
                log()->info("Reached target ({} >= {}), stopping scroll", count, 2LL * cap);
                break;
            }
            if (count == previous) {
                if (++unchanged >= NO_GROWTH_PASSES) {
                    log()->info("No new posts after {} attempts, stopping scroll", NO_GROWTH_PASSES);
                    break;
                }
            } else {
                unchanged = 0;
            }
            previous = count;
        }

        std::vector<Element> cards;
        for (const char* selector : CARD_SELECTORS) {
            cards = page.find_all(std::string("css:") + selector, util::scaled_wait(CARD_SELECTOR_WAIT_SEC));
            if (!cards.empty()) {
                log()->info("Using selector: {} ({} items)", selector, cards.size());
                break;
            }
        }
        if (cards.empty()) cards = page.find_all(POST_LINKS);
        if (cards.empty()) {
            log()->warn("No video items found with any selector");
            return out;
        }

        std::vector<CardDescriptor> descriptors;
        size_t videos = 0, notes = 0;
        for (size_t i = 0; i < cards.size() && descriptors.size() < static_cast<size_t>(cap); ++i) {
            try {
                if (auto d = read_card(cards[i])) {
                    (d->aweme_type == "video" ? videos : notes)++;
                    descriptors.push_back(std::move(*d));
                }
            } catch (const cdp::BrowserGone&) {
                throw;
            } catch (const std::exception& e) {
                log()->debug("Skipping card {}: {}", i, e.what());
            }
        }
        log()->info("Card mix: {} videos, {} notes", videos, notes);

        const auto fetched_at = fetchers::DateTime::shanghai(std::chrono::system_clock::now());
        for (const auto& d : descriptors) {
            try {
                if (d.aweme_type == "video") {
                    out.push_back(video_article(d, author, fetched_at));
                } else if (auto a = note_article(page, d, author, fetched_at)) {
                    out.push_back(std::move(*a));
                }
            } catch (const cdp::BrowserGone&) {
                throw;
            } catch (const std::exception& e) {
                log()->warn("Failed to build post {}: {}", d.href, e.what());
            }
        }

        if (DOWNLOAD_VIDEOS() || DOWNLOAD_IMAGES()) download_posts(browser, target.sec_uid, out, DOWNLOAD_VIDEOS(),
                                                                   DOWNLOAD_IMAGES());
    } catch (const fetchers::SourceError&) {
        throw;
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        log()->error("Error fetching videos for {}: {}", who, e.what());
    }
    return out;
}

}  // namespace tarnwicket::platforms::douyin
