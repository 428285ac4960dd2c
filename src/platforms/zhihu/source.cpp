#include "platforms/zhihu/source.h"

#include <cstdio>
#include <iostream>
#include <regex>

#include "cdp/errors.h"
#include "fetchers/adapters.h"
#include "login/login_checker.h"
#include "platforms/zhihu/browser.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/html.h"
#include "util/ignored.h"
#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::platforms::zhihu {

namespace {

using fetchers::Article;
using util::html::Document;
using util::html::Node;

const shell::Logger& user_log() {
    static const shell::Logger l = shell::get_logger("ZhihuUserGenerator");
    return l;
}

const shell::Logger& hot_log() {
    static const shell::Logger l = shell::get_logger("ZhihuHotGenerator");
    return l;
}

std::string stripped(const Node& n) { return n ? n.stripped_text() : std::string(); }

// data-src, data-original, src: the first that says something and is no inline placeholder.
std::string image_of(const Node& img) {
    if (!img) return {};
    for (const char* name : {"data-src", "data-original", "src"}) {
        std::string v = util::trim(img.attribute(name).value_or(""));
        if (v.empty() || v.rfind("data:", 0) == 0) continue;
        if (v.rfind("//", 0) == 0) v = "https:" + v;
        return v;
    }
    return {};
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

std::string url_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::optional<Article> parse_activity(const Node& item, const std::string& user_name,
                                      std::chrono::system_clock::time_point fetched_at) {
    const std::string activity_type = stripped(item.select_first(".ActivityItem-meta"));
    const Node card = item.select_first(".ContentItem");
    if (!card) return std::nullopt;
    Node link = card.select_first(".ContentItem-title a");
    if (!link) link = card.select_first("h2 a");
    if (!link) return std::nullopt;
    const std::string title = link.stripped_text();
    std::string href = link.attribute("href").value_or("");
    if (title.empty() || href.empty()) return std::nullopt;
    const std::string url = absolute_zhihu_url(href);

    const std::string excerpt = util::utf8_prefix(stripped(card.select_first(".RichContent-inner")), EXCERPT_MAX_CHARS);
    std::string image;
    if (Node rich = card.select_first(".RichContent")) image = image_of(rich.select_first("img"));

    std::optional<fetchers::DateTime> published;
    if (Node time_el = card.select_first(".ContentItem-time")) {
        std::string raw;
        if (Node inner = time_el.select_first("[data-tooltip], [title], span, a")) {
            raw = util::trim(inner.attribute("data-tooltip").value_or(""));
            if (raw.empty()) raw = util::trim(inner.attribute("title").value_or(""));
            if (raw.empty()) raw = inner.stripped_text();
        }
        if (raw.empty()) raw = time_el.stripped_text();
        published = fetchers::parse_cn_time(raw, fetched_at);
    }

    std::vector<std::string> lines;
    if (!activity_type.empty()) lines.push_back("<p><em>" + user_name + " " + activity_type + "</em></p>");
    if (!excerpt.empty()) lines.push_back("<p>" + excerpt + "</p>");
    if (!image.empty()) lines.push_back("<p><img src=\"" + image + "\" alt=\"" + title + "\"></p>");
    lines.push_back("<p><a href=\"" + url + "\">Read more</a></p>");

    Article a;
    a.url = url;
    a.title = "[" + user_name + "] " + title;
    a.content = join_lines(lines);
    a.summary = excerpt.empty() ? activity_type : util::utf8_prefix(excerpt, SUMMARY_MAX_CHARS);
    a.published_at = published.value_or(fetchers::DateTime::shanghai(fetched_at));
    a.author = user_name;
    if (!image.empty()) a.images.push_back(image);
    return a;
}

std::optional<Article> parse_hot_item(const Node& item, std::chrono::system_clock::time_point fetched_at) {
    const std::string rank = stripped(item.select_first(".HotItem-rank"));
    const Node link = item.select_first(".HotItem-content a");
    if (!link) return std::nullopt;
    const std::string title = link.stripped_text();
    const std::string href = link.attribute("href").value_or("");
    if (title.empty() || href.empty()) return std::nullopt;
    const std::string url = absolute_zhihu_url(href);
    const std::string heat = stripped(item.select_first(".HotItem-metrics"));
    const std::string excerpt = stripped(item.select_first(".HotItem-excerpt"));
    const std::string image = image_of(item.select_first(".HotItem-img img"));

    std::vector<std::string> lines;
    if (!rank.empty()) lines.push_back("<p><strong>Rank: " + rank + "</strong></p>");
    if (!heat.empty()) lines.push_back("<p><em>" + heat + "</em></p>");
    if (!excerpt.empty()) lines.push_back("<p>" + excerpt + "</p>");
    if (!image.empty()) lines.push_back("<p><img src=\"" + image + "\" alt=\"" + title + "\"></p>");
    lines.push_back("<p><a href=\"" + url + "\">View Details</a></p>");

    Article a;
    a.url = url;
    a.title = rank.empty() ? title : "#" + rank + " " + title;
    a.content = join_lines(lines);
    a.summary = excerpt.empty() ? heat : excerpt;
    a.published_at = fetchers::DateTime::shanghai(fetched_at);
    a.author = "Zhihu Hot List";
    if (!image.empty()) a.images.push_back(image);
    return a;
}

// Readiness, the pooled browser and the login verification shared by the three entries; an empty
// handle (with the reason logged through `fail`) when any of them says no.
template <typename Fail>
browser::BrowserHandle logged_in_browser(Fail&& fail) {
    auto [ready, message] = check_zhihu_ready();
    if (!ready) {
        fail(false, message);
        return {};
    }
    auto b = create_zhihu_browser(false);
    if (!b) {
        fail(false, std::string());
        return {};
    }
    bool logged_in = false;
    try {
        logged_in = verify_zhihu_login(b);
    } catch (const std::exception& e) {
        user_log()->warn("Zhihu login verification failed: {}", e.what());
    }
    if (!logged_in) {
        fail(true, std::string());
        try {
            b.quit();
        } catch (...) {
            util::note_ignored_error("zhihu/source: closing the browser of a logged-out session");
        }
        return {};
    }
    return b;
}

std::string render(const browser::BrowserHandle& b, const std::string& url) {
    b->open(url);
    util::pause_for(PAGE_RENDER_WAIT_SEC);
    return b->html();
}

// The activity page as the first render holds it, or an error naming the wall Zhihu put up instead:
// a sign-in page (the login has gone), its verification page, or a refusal status.
std::string render_activity_page(const browser::BrowserHandle& b, const std::string& url) {
    try {
        b->open(url);
    } catch (const cdp::NavigationError& e) {
        throw std::runtime_error(std::string("page did not load: ") + e.what());
    }
    const std::string landed = b.url();
    const std::string lower = util::to_lower(landed);
    for (const char* marker : {"/signin", "/login"})
        if (lower.find(marker) != std::string::npos) throw std::runtime_error("redirected to the sign-in page " + landed);
    if (lower.find("/account/unhuman") != std::string::npos)
        throw std::runtime_error("redirected to the verification page " + landed);
    const auto status = b->run_script(
        "(() => { const n = performance.getEntriesByType('navigation')[0]; return n ? n.responseStatus || 0 : 0; })()");
    if (status.is_number_integer() && status.get<long long>() >= 400)
        throw std::runtime_error("HTTP " + std::to_string(status.get<long long>()) + " for " + url);
    util::pause_for(PAGE_RENDER_WAIT_SEC);
    return b->html();
}

void quit_quietly(const browser::BrowserHandle& b) {
    try {
        b.quit();
    } catch (...) {
        util::note_ignored_error("zhihu/source: closing the browser");
    }
}

}  // namespace

std::string absolute_zhihu_url(const std::string& href) {
    if (href.rfind("http", 0) == 0) return href;
    const std::string root = shell::host("zhihu.web");
    if (href.rfind("//", 0) == 0) return root.substr(0, root.find("//")) + href;
    if (href.rfind('/', 0) == 0) return root + href;
    return root + "/" + href;
}

std::string zhihu_item_id(const std::string& url) {
    static const std::regex answer(R"(/answer/(\d+))"), article(R"(/p/(\d+))"), zvideo(R"(/zvideo/(\d+))");
    std::smatch m;
    for (const std::regex* rule : {&answer, &article, &zvideo})
        if (std::regex_search(url, m, *rule)) return m[1].str();
    return url;
}

ActivityPage parse_activity_page(const std::string& html, const std::string& user_id,
                                 std::chrono::system_clock::time_point fetched_at) {
    ActivityPage page;
    const Document doc = Document::parse(html);
    page.user_name = stripped(doc.select_first(".ProfileHeader-name"));
    page.has_profile_header = !page.user_name.empty();
    if (page.user_name.empty()) page.user_name = user_id;
    const auto items = doc.select(".List-item");
    page.listed = items.size();
    user_log()->info("Found {} activities for {}", items.size(), page.user_name);
    for (const auto& item : items) {
        try {
            if (auto a = parse_activity(item, page.user_name, fetched_at)) page.articles.push_back(std::move(*a));
        } catch (const std::exception& e) {
            user_log()->warn("Failed to parse activity: {}", e.what());
        }
    }
    return page;
}

std::vector<Article> parse_hot_page(const std::string& html, std::chrono::system_clock::time_point fetched_at) {
    std::vector<Article> out;
    const Document doc = Document::parse(html);
    const auto items = doc.select(".HotItem");
    hot_log()->info("Found {} hot items", items.size());
    for (const auto& item : items) {
        try {
            if (auto a = parse_hot_item(item, fetched_at)) out.push_back(std::move(*a));
        } catch (const std::exception& e) {
            hot_log()->warn("Failed to parse hot item: {}", e.what());
        }
    }
    return out;
}

std::vector<ZhihuUser> parse_people_search(const std::string& html, size_t limit) {
    std::vector<ZhihuUser> out;
    const Document doc = Document::parse(html);
    auto items = doc.select(".List-item");
    for (size_t i = 0; i < items.size() && i < limit; ++i) {
        try {
            const Node link = items[i].select_first("a.UserLink-link");
            if (!link) continue;
            std::string href = link.attribute("href").value_or("");
            href = href.substr(0, href.find_first_of("?#"));
            std::string id;
            for (const auto& seg : util::split(href, '/'))
                if (!seg.empty()) id = seg;
            if (id.empty()) continue;
            ZhihuUser u;
            u.id = id;
            u.name = stripped(items[i].select_first(".UserLink-name"));
            if (u.name.empty()) u.name = id;
            u.headline = stripped(items[i].select_first(".PeopleItem-headline"));
            u.followers = stripped(items[i].select_first(".PeopleItem-followersCount"));
            u.url = shell::host_url("zhihu.web", "/people/" + id);
            out.push_back(std::move(u));
        } catch (const std::exception&) {
            util::note_ignored_error("zhihu/source: reading one search result");
        }
    }
    return out;
}

std::vector<Article> ZhihuUserGenerator::fetch_articles() {
    std::vector<Article> out;
    std::optional<std::string> refusal;
    auto b = logged_in_browser([&refusal](bool not_logged_in, const std::string& message) {
        if (not_logged_in) {
            user_log()->error("Not logged in");
            refusal = "Not logged in to Zhihu. Run: " + login::get_login_command("zhihu");
        } else if (!message.empty()) {
            user_log()->error("Zhihu not ready: {}", message);
            refusal = "Zhihu not ready: " + message;
        } else {
            user_log()->error("Failed to create browser");
            refusal = "Failed to create browser";
        }
    });
    // Without a logged-in browser nothing can be read: a failed fetch that says why, not an empty one.
    if (!b) throw fetchers::SourceFailed(refusal.value_or("Failed to create browser"));
    std::optional<std::string> failure;
    try {
        for (const auto& user : users_) {
            user_log()->info("Fetching user: {}", user);
            try {
                const auto fetched_at = std::chrono::system_clock::now();
                // The id is one path segment; encoding keeps a crafted id from reaching another page.
                const std::string url = shell::host_url("zhihu.web", "/people/" + url_encode(user) + "/activities");
                const std::string html = render_activity_page(b, url);
                auto page = parse_activity_page(html, user, fetched_at);
                if (page.listed == 0 && !page.has_profile_header)
                    throw std::runtime_error("no activity list on " + url + " (" + b.url() + ")");
                for (auto& a : page.articles) out.push_back(std::move(a));
            } catch (const std::exception& e) {
                const std::string message = std::string("Error fetching user ") + user + ": " + e.what();
                user_log()->error("{}", message);
                if (!failure) failure = message;
            }
            util::pause_for(USER_GAP_SEC);
        }
    } catch (...) {
        quit_quietly(b);
        throw;
    }
    quit_quietly(b);
    if (out.empty() && failure) throw fetchers::SourceFailed(*failure);
    return out;
}

std::vector<Article> ZhihuHotGenerator::fetch_articles() {
    std::vector<Article> out;
    auto b = logged_in_browser([](bool not_logged_in, const std::string& message) {
        if (not_logged_in)
            hot_log()->error("Not logged in to Zhihu. Log in with: {}", login::get_login_command("zhihu"));
        else if (!message.empty()) hot_log()->error("Zhihu not ready: {}", message);
        else hot_log()->error("Failed to create browser");
    });
    if (!b) return out;
    try {
        const auto fetched_at = std::chrono::system_clock::now();
        out = parse_hot_page(render(b, shell::host_url("zhihu.web", "/hot")), fetched_at);
    } catch (const std::exception& e) {
        hot_log()->error("Error fetching the hot list: {}", e.what());
    }
    quit_quietly(b);
    return out;
}

std::vector<ZhihuUser> search_zhihu_users(const std::string& keyword, size_t limit) {
    std::vector<ZhihuUser> out;
    auto b = logged_in_browser([](bool not_logged_in, const std::string& message) {
        if (not_logged_in) std::cout << "Not logged in" << std::endl;
        else std::cout << "Error: " << message << std::endl;
    });
    if (!b) return out;
    try {
        out = parse_people_search(render(b, shell::host_url("zhihu.web", "/search?type=people&q=" + url_encode(keyword))),
                                  limit);
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
    }
    quit_quietly(b);
    return out;
}

}  // namespace tarnwicket::platforms::zhihu
