#include "platforms/kuaishou/source.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "browser/elements.h"
#include "cdp/browser.h"
#include "fetchers/source_errors.h"
#include "net/chrome_client.h"
#include "net/http_client.h"
#include "platforms/kuaishou/browser.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/escape.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::kuaishou {

namespace fs = std::filesystem;

namespace {

using cdp::Element;
using browser::find_within;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.kuaishou");
    return l;
}

const char* const NAME_SELECTORS[] = {".profile-user-name", ".user-name", "h1[class*=\"name\"]", "h1"};
const char* const CARD_SELECTORS[] = {".photo-card", "[class*=\"photo-card\"]", ".card-container", ".feed-card"};
constexpr const char* VIDEO_LINKS = "css:a[href*='/short-video/']";
constexpr const char* VIDEO_PATH = "/short-video/";
constexpr const char* CAPTCHA_LINE = "Captcha detected, please solve in browser and rerun";
constexpr const char* LOGIN_LINE = "Login required — Kuaishou profile may have expired";
// How often a wait for an element below a card looks again.

shell::DownloadSwitch g_download{"KUAISHOU_DOWNLOAD_VIDEOS"};

double draw_seconds(double lo, double hi) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}

bool on_role(const std::string& url, const char* role) {
    const std::string authority = util::url_authority(url);
    return !authority.empty() && authority == util::to_lower(shell::host_authority(role));
}

// The id as one path segment: an account id typed by hand ("a/../x") must not lead elsewhere on the site.
std::string path_segment(const std::string& id) {
    static const char* const HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string canonical_profile(const std::string& id) {
    return shell::host_url("kuaishou.web", "/profile/" + path_segment(id));
}

// The guards against the pages Kuaishou shows instead of a profile. A captcha is a failed fetch; a
// login page or a redirect away from the profile is an empty result, which the fetch's login
// judgement then weighs (cookie gate, deep verification).
enum class Wall { none, captcha, login, redirected };

Wall wall_of(const std::string& opened_url, const std::string& current_url, const std::string& html) {
    if (util::contains(html, "验证") && util::contains(util::to_lower(html), "verify")) return Wall::captcha;
    if (util::contains(html, "扫码登录") || util::contains(html, "登录快手")) return Wall::login;
    if (on_role(current_url, "kuaishou.passport")) return Wall::login;
    // A profile page that ends anywhere but on a profile of the web host was sent away (to the home
    // page, say); only profile addresses are judged so, an address the user gave as it is is not.
    if (on_role(opened_url, "kuaishou.web") && !profile_id_in(opened_url).empty() &&
        !(on_role(current_url, "kuaishou.web") && !profile_id_in(current_url).empty()))
        return Wall::redirected;
    return Wall::none;
}

struct CardContext {
    const std::string& author;
    fetchers::DateTime fetched_at;
};

// One card as an Article; nothing when its cover names no video.
std::optional<fetchers::Article> parse_card(const Element& card, const CardContext& ctx) {
    auto img = find_within(card, "css:.cover-img", CARD_PART_WAIT_SEC);
    if (!img) img = find_within(card, "tag:img", CARD_PART_WAIT_SEC);
    if (!img) return std::nullopt;
    const Element& cover = *img;
    const auto read = [&cover](const std::string& name) { return cover.attribute(name); };
    const std::string thumbnail = fetchers::pick_img_url(read);
    const std::string video_id = video_id_from_cover(read);
    if (video_id.empty()) return std::nullopt;

    std::string title;
    if (auto caption = find_within(card, "css:.caption", CARD_PART_WAIT_SEC)) title = util::trim(caption->text());
    if (title.empty()) title = util::trim(cover.attribute("alt").value_or(""));
    if (title.empty()) title = "video_" + video_id;

    const std::string url = shell::host_url("kuaishou.web", VIDEO_PATH + video_id);
    fetchers::Article a;
    a.url = url;
    a.title = "[" + ctx.author + "] " + title;
    a.published_at = ctx.fetched_at;
    a.summary = title;
    a.content = card_content(ctx.author, url, thumbnail, title);
    a.author = ctx.author;
    if (!thumbnail.empty()) a.images.push_back(thumbnail);
    a.category = "快手";
    a.is_video = true;
    return a;
}

std::string video_id_in(const std::string& url) {
    const auto at = url.find(VIDEO_PATH);
    if (at == std::string::npos) return {};
    const auto begin = at + std::strlen(VIDEO_PATH);
    const auto end = url.find_first_of("/?#", begin);
    std::string id = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    for (unsigned char c : id)
        if (!std::isalnum(c)) return {};  // ids are letters and digits; anything else names no file
    return id;
}

void stop_capture_quietly(const cdp::PageHandle& page) {
    try {
        page.stop_capture();
    } catch (const std::exception&) {
        util::note_ignored_error("platforms/kuaishou/source: stopping the capture");
    }
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

double megabytes(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

bool DOWNLOAD_VIDEOS() { return g_download.on(); }

void set_download_videos_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

std::string profile_id_in(const std::string& url) {
    const std::string marker = "/profile/";
    const auto at = url.find(marker);
    if (at == std::string::npos) return {};
    const auto begin = at + marker.size();
    const auto end = url.find_first_of("/?#", begin);
    return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

UserTarget resolve_user_input(const std::string& input) {
    const std::string text = util::trim(input);
    if (text.empty()) return {};
    const std::string lower = util::to_lower(text);
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return {text, canonical_profile(text)};

    if (on_role(text, "kuaishou.short")) {
        net::RequestOptions options;
        options.follow_redirects = true;
        options.timeout = std::chrono::seconds(10);
        options.headers = {{"User-Agent", SHORT_LINK_USER_AGENT}};
        const net::HttpResponse r = net::head(text, options);
        if (!r.transport_ok()) {
            log()->warn("Failed to expand short URL {}: {}", text, r.error.empty() ? "no answer" : r.error);
            return {text, text};
        }
        const std::string id = profile_id_in(r.final_url);
        if (!id.empty()) return {id, canonical_profile(id)};
        log()->warn("Short URL {} did not resolve to a profile (got {})", text, r.final_url);
        return {text, r.final_url};
    }

    const std::string id = profile_id_in(text);
    if (!id.empty()) return {id, canonical_profile(id)};
    return {text, text};
}

std::string video_id_from_cover(const fetchers::AttributeReader& read_attribute) {
    static const std::regex key(R"(clientCacheKey=([A-Za-z0-9]+))");
    for (const char* name : {"src", "data-src", "data-original"}) {
        std::optional<std::string> value;
        try {
            value = read_attribute(name);
        } catch (const cdp::BrowserGone&) {
            throw;
        } catch (const std::exception&) {
            util::note_ignored_error("platforms/kuaishou/source: reading a cover attribute");
        }
        std::smatch m;
        if (value && std::regex_search(*value, m, key)) return m[1].str();
    }
    return {};
}

std::string card_content(const std::string& author, const std::string& url, const std::string& thumbnail,
                         const std::string& title) {
    const std::string safe_title = util::escape_html(title, util::Apostrophe::kept);
    std::string html = "<div style=\"font-size:16px;line-height:1.8;color:#333\">\n";
    html += "<p><strong>作者：</strong>" + util::escape_html(author, util::Apostrophe::kept) + "</p>\n";
    if (!thumbnail.empty())
        html += "<p><a href=\"" + url + "\"><img src=\"" + thumbnail + "\" alt=\"" + safe_title +
                "\" style=\"max-width:100%;height:auto;border-radius:8px\" /></a></p>\n";
    html += "<p>" + safe_title + "</p>\n";
    html += "<p style=\"margin-top:12px\"><a href=\"" + url + "\" style=\"color:#ff5500\">查看原视频 &rarr;</a></p>\n";
    html += "</div>";
    return html;
}

fs::path user_download_dir(const std::string& user_id) {
    std::string name;
    for (unsigned char c : user_id) name += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
    if (name.find_first_not_of('.') == std::string::npos) name = "_";  // empty, "." or ".."
    return MEDIA_DOWNLOAD_DIR() / name;
}

bool on_media_cdn(const std::string& url) {
    const std::string authority = util::url_authority(url);
    if (authority.empty()) return false;
    const std::string role = "kuaishou.media_cdn";
    std::string built_in;
    for (const auto& r : shell::host_roles())
        if (role == r.id) built_in = r.origin;
    // The CDN mapped to a local server is that one server, port and all.
    if (shell::host(role) != built_in) return authority == util::to_lower(shell::host_authority(role));
    const std::string name = authority.substr(0, authority.rfind(':'));
    for (const auto& pattern : shell::host_patterns(role))
        if (util::contains(name, pattern)) return true;
    return false;
}

std::optional<fs::path> download_video(const browser::BrowserHandle& browser, const std::string& video_url,
                                       const fs::path& folder) {
    if (!browser) return std::nullopt;
    const std::string id = video_id_in(video_url);
    if (id.empty()) return std::nullopt;
    const std::string name = id + ".mp4";
    const fs::path target = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec) {
        log()->info("Already downloaded: {}", name);
        return target;
    }

    // The video page plays its video from the media CDN; its traffic tells the address.
    const cdp::PageHandle& page = browser.page();
    try {
        page.start_capture();
        page.open(video_url);
        util::pause_for(VIDEO_PAGE_WAIT_SEC);
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        stop_capture_quietly(page);
        log()->warn("Could not open the video page {}: {}", video_url, e.what());
        return std::nullopt;
    }
    std::string media_url;
    try {
        for (const auto& packet : page.take_packets(util::scaled_wait(PACKET_WAIT_SEC), MAX_PACKETS)) {
            if (util::contains(util::to_lower(packet.url), ".mp4") && on_media_cdn(packet.url)) {
                media_url = packet.url;
                break;
            }
        }
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception&) {
        util::note_ignored_error("platforms/kuaishou/source: taking the captured requests");
    }
    stop_capture_quietly(page);
    if (media_url.empty()) {
        log()->warn("No video CDN url captured for {}", id);
        return std::nullopt;
    }

    std::string cookie;
    for (const auto& c : page.cookies(cdp::CookieScope::browser)) cookie += (cookie.empty() ? "" : "; ") + c.name + "=" + c.value;

    // Written beside the target and renamed once whole, so that a transfer cut short never passes
    // for a finished download on the next fetch.
    fs::create_directories(folder, ec);
    const fs::path part = folder / (name + ".part");
    std::ofstream file;
    long status = 0;
    long long written = 0;
    bool write_failed = false;
    net::HttpRequest request;
    request.url = media_url;
    request.options.timeout = std::chrono::seconds(DOWNLOAD_TIMEOUT_SEC);
    request.options.headers = {{"User-Agent", net::CHROME_USER_AGENT}, {"Referer", video_url}, {"Cookie", cookie}};
    net::StreamHandlers handlers;
    handlers.piece_bytes = DOWNLOAD_PIECE_BYTES;
    handlers.on_head = [&](long answered, const net::Headers&) {
        status = answered;
        if (answered != 200) return false;
        file.open(part, std::ios::binary | std::ios::trunc);
        write_failed = !file;
        return !write_failed;
    };
    handlers.on_piece = [&](std::string_view piece) {
        file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!file) {
            write_failed = true;
            return false;
        }
        written += static_cast<long long>(piece.size());
        return true;
    };
    const net::HttpResponse answer = net::chrome_stream(request, handlers);
    file.close();
    if (status != 0 && status != 200) {
        log()->warn("HTTP {}", status);
        remove_quietly(part);
        return std::nullopt;
    }
    if (write_failed || !answer.error.empty() || status == 0) {
        log()->warn("Download of {} failed: {}", name,
                    write_failed ? "could not write " + part.string() : (answer.error.empty() ? "no answer" : answer.error));
        remove_quietly(part);
        return std::nullopt;
    }
    if (written < MIN_VIDEO_BYTES) {
        remove_quietly(part);
        log()->warn("Downloaded file too small ({:.2f} MB)", megabytes(written));
        return std::nullopt;
    }
    fs::rename(part, target, ec);
    if (ec) {
        remove_quietly(part);
        log()->warn("Download of {} failed: {}", name, ec.message());
        return std::nullopt;
    }
    log()->info("Downloaded: {} ({:.1f} MB)", name, megabytes(written));
    return target;
}

std::vector<fetchers::Article> KuaishouUserGenerator::fetch_articles() {
    auto [ready, reason] = check_kuaishou_ready();
    if (!ready) {
        log()->error("{}", reason);
        return {};
    }
    browser::BrowserHandle browser = create_kuaishou_browser(false);
    if (!browser) return {};

    // The pooled browser goes back to the pool however the run ends, also when a wall or a lost
    // browser ends it with an error.
    browser::QuitOnExit release(browser, "platforms/kuaishou/source: browser.quit()");

    const int own = options_.cap("MAX_VIDEOS").value_or(DEFAULT_MAX_VIDEOS);
    const int cap = fetchers::run_capped(own, options_);
    if (cap < own) log()->info("Run cap (--max {}) overrides KUAISHOU_MAX_VIDEOS={}", cap, own);

    std::vector<fetchers::Article> all;
    for (const auto& input : options_.input("USER_INPUTS").value_or(std::vector<std::string>{})) {
        const UserTarget user = resolve_user_input(input);
        if (user.profile_url.empty()) continue;
        log()->info("Fetching videos from user {} (URL: {})", user.user_id, user.profile_url);
        auto videos = fetch_user(browser, user, cap);
        log()->info("Found {} videos from {}", videos.size(), user.user_id);
        for (auto& v : videos) all.push_back(std::move(v));
    }
    return all;
}

std::vector<fetchers::Article> KuaishouUserGenerator::fetch_user(const browser::BrowserHandle& browser,
                                                                 const UserTarget& user, int cap) {
    std::vector<fetchers::Article> out;
    if (cap <= 0) return out;
    try {
        const cdp::PageHandle& page = browser.page();
        page.open(user.profile_url);
        const double wait = draw_seconds(PAGE_OPEN_WAIT_MIN_SEC, PAGE_OPEN_WAIT_MAX_SEC);
        log()->info("Waiting {:.1f}s to avoid anti-scraping...", util::scaled_wait(wait));
        util::pause_for(wait);
        const std::string current = page.url();
        log()->info("Current URL: {}", current);

        switch (wall_of(user.profile_url, current, page.html())) {
            case Wall::captcha:
                log()->warn("{}", CAPTCHA_LINE);
                // Zero items here would pass for a profile with nothing new: the fetch fails instead.
                throw fetchers::SourceBlocked(CAPTCHA_LINE);
            case Wall::login:
                log()->warn("{}", LOGIN_LINE);
                return out;
            case Wall::redirected:
                log()->warn("Profile page of {} redirected to {}", user.user_id, current);
                return out;
            case Wall::none:
                break;
        }

        std::string author;
        for (const char* selector : NAME_SELECTORS) {
            auto el = page.find(std::string("css:") + selector, util::scaled_wait(NAME_WAIT_SEC));
            if (!el) continue;
            std::string name = util::trim(el->text());
            if (!name.empty()) {
                author = name;
                break;
            }
        }
        if (author.empty()) author = "User" + user.user_id.substr(0, 8);

        // The profile loads more cards as it is scrolled; stop once there are plenty or when scrolling
        // stops bringing new video links.
        size_t previous = 0;
        int unchanged = 0;
        for (int pass = 1; pass <= MAX_SCROLL_PASSES; ++pass) {
            page.scroll_to_bottom();
            util::pause_for(SCROLL_WAIT_SEC);
            size_t count = 0;
            try {
                count = page.find_all(VIDEO_LINKS, util::scaled_wait(LINK_COUNT_WAIT_SEC)).size();
            } catch (const cdp::BrowserGone&) {
                throw;
            } catch (const std::exception&) {
                util::note_ignored_error("platforms/kuaishou/source: counting video links");
            }
            if (count >= 2 * static_cast<size_t>(cap)) break;
            if (count == previous) {
                if (++unchanged >= NO_GROWTH_PASSES) break;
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
        if (cards.empty()) {
            log()->warn("No video items found with any selector");
            return out;
        }

        const CardContext ctx{author, fetchers::DateTime::shanghai(std::chrono::system_clock::now())};
        for (size_t i = 0; i < cards.size() && out.size() < static_cast<size_t>(cap); ++i) {
            try {
                if (auto a = parse_card(cards[i], ctx)) out.push_back(std::move(*a));
            } catch (const cdp::BrowserGone&) {
                throw;  // every card left would fail the same way: the fetch fails
            } catch (const std::exception& e) {
                log()->debug("Skipping video card {}: {}", i, e.what());
            }
        }

        if (DOWNLOAD_VIDEOS() && !out.empty()) {
            // A download never fails the fetch: the videos were read already.
            const fs::path folder = user_download_dir(user.user_id);
            for (const auto& a : out) {
                try {
                    download_video(browser, a.url, folder);
                } catch (const cdp::BrowserGone& e) {
                    log()->warn("Downloads stopped, the browser is gone: {}", e.what());
                    break;
                } catch (const std::exception& e) {
                    log()->warn("Download of {} failed: {}", a.url, e.what());
                }
            }
        }
    } catch (const fetchers::SourceError&) {
        throw;
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        log()->error("Error fetching videos for {}: {}", user.user_id, e.what());
    }
    return out;
}

}  // namespace tarnwicket::platforms::kuaishou
