#include "platforms/douyin/page_reading.h"

#include <cctype>
#include <cstring>
#include <map>

#include "browser/fetch_slots.h"
#include "platforms/douyin/browser.h"
#include "shell/logging.h"
#include "platforms/url_recognition.h"
#include "util/pause.h"
#include "util/ignored.h"

namespace tarnwicket::platforms::douyin {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.url_resolver");
    return l;
}

constexpr size_t WINDOW_CHARS = 600;
constexpr size_t NICKNAME_MAX_CHARS = 50;
constexpr double PLATFORM_LOCK_WAIT_SECONDS = 120;
constexpr const char* NICKNAME_KEY = "\"nickname\":\"";

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// `pos` moved `n` code points back / forward, clipped to the text.
size_t back_chars(const std::string& s, size_t pos, size_t n) {
    while (n > 0 && pos > 0) {
        --pos;
        while (pos > 0 && continuation(static_cast<unsigned char>(s[pos]))) --pos;
        --n;
    }
    return pos;
}
size_t forward_chars(const std::string& s, size_t pos, size_t n) {
    while (n > 0 && pos < s.size()) {
        ++pos;
        while (pos < s.size() && continuation(static_cast<unsigned char>(s[pos]))) ++pos;
        --n;
    }
    return pos;
}
size_t chars_between(const std::string& s, size_t a, size_t b) {
    if (a > b) std::swap(a, b);
    size_t n = 0;
    for (size_t i = a; i < b; ++i)
        if (!continuation(static_cast<unsigned char>(s[i]))) ++n;
    return n;
}

struct Nick {
    size_t start;  // where "nickname":" begins
    std::string value;
};

// The nickname records whose whole match lies in [from, to): the key, 1..max_chars non-quote code
// points (0 = no upper bound), a closing quote.
std::vector<Nick> nicknames_in(const std::string& html, size_t from, size_t to, size_t max_chars) {
    std::vector<Nick> out;
    const size_t klen = std::strlen(NICKNAME_KEY);
    for (size_t p = html.find(NICKNAME_KEY, from); p != std::string::npos && p + klen <= to;
         p = html.find(NICKNAME_KEY, p + 1)) {
        const size_t vstart = p + klen;
        const size_t q = html.find('"', vstart);
        if (q == std::string::npos || q >= to || q == vstart) continue;
        if (max_chars && chars_between(html, vstart, q) > max_chars) continue;
        out.push_back({p, html.substr(vstart, q - vstart)});
    }
    return out;
}

// Share texts carry words around the link ("看看这个视频 https://v.douyin.com/xyz/ 复制此链接"); the
// browser can only open the link itself.
std::string link_in(const std::string& text) {
    size_t p = text.find("https://");
    if (p == std::string::npos) p = text.find("http://");
    if (p == std::string::npos) return text;
    size_t e = p;
    while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) &&
           static_cast<unsigned char>(text[e]) < 0x80)
        ++e;
    return text.substr(p, e - p);
}

}  // namespace

std::vector<std::string> find_sec_uids(const std::string& html) {
    std::vector<std::string> out;
    const size_t plen = std::strlen(SEC_UID_PREFIX);
    size_t p = html.find(SEC_UID_PREFIX);
    while (p != std::string::npos) {
        size_t e = p + plen;
        while (e < html.size() && id_char(html[e])) ++e;
        if (e - (p + plen) >= 20) {
            out.push_back(html.substr(p, e - p));
            p = html.find(SEC_UID_PREFIX, e);
        } else {
            p = html.find(SEC_UID_PREFIX, p + 1);
        }
    }
    return out;
}

std::optional<std::string> most_frequent_sec_uid(const std::string& html) {
    const auto ids = find_sec_uids(html);
    if (ids.empty()) return std::nullopt;
    std::map<std::string, size_t> count;
    for (const auto& id : ids) ++count[id];
    std::string best;
    size_t best_n = 0;
    for (const auto& id : ids) {  // page order, so the first of equals stays
        if (count[id] > best_n) {
            best = id;
            best_n = count[id];
        }
    }
    return best;
}

std::string find_nickname_near(const std::string& html, const std::string& sec_uid) {
    std::vector<std::string> candidates;
    if (!sec_uid.empty()) {
        for (size_t p = html.find(sec_uid); p != std::string::npos; p = html.find(sec_uid, p + sec_uid.size())) {
            const size_t from = back_chars(html, p, WINDOW_CHARS);
            const size_t to = forward_chars(html, p, WINDOW_CHARS);
            const auto nicks = nicknames_in(html, from, to, NICKNAME_MAX_CHARS);
            const Nick* nearest = nullptr;
            size_t nearest_d = 0;
            for (const auto& n : nicks) {
                const size_t d = chars_between(html, n.start, p);
                if (!nearest || d < nearest_d) {  // strict: on equal distance the earlier one stays
                    nearest = &n;
                    nearest_d = d;
                }
            }
            if (nearest) candidates.push_back(nearest->value);
        }
    }
    if (candidates.empty()) {
        const auto all = nicknames_in(html, 0, html.size(), 0);
        return all.empty() ? std::string() : all.front().value;
    }
    std::map<std::string, size_t> count;
    for (const auto& c : candidates) ++count[c];
    std::string best;
    size_t best_n = 0;
    for (const auto& c : candidates) {
        if (count[c] > best_n) {
            best = c;
            best_n = count[c];
        }
    }
    return best;
}

std::optional<DouyinPageAuthor> read_douyin_page(const std::string& url) {
    browser::BrowserHandle b;
    std::optional<DouyinPageAuthor> result;
    try {
        // Platform lock first, then the pool (inside the factory): the order every browser user keeps.
        auto guard = browser::fetch_lock(PLATFORM_LOCK_WAIT_SECONDS, std::string("douyin"));
        b = create_douyin_browser(true, true);
        if (!b) return std::nullopt;
        try {
            b->open(link_in(url));
        } catch (const cdp::NavigationError& e) {
            log()->debug("douyin page did not load fully: {}", e.what());
        }
        util::pause_for(5);
        if (auto parsed = platforms::parse_platform_url(b.url()); parsed && parsed->platform == "douyin") {
            result = DouyinPageAuthor{parsed->account_id, ""};
        } else {
            const std::string html = b->html();
            if (auto id = most_frequent_sec_uid(html)) result = DouyinPageAuthor{*id, find_nickname_near(html, *id)};
        }
    } catch (const std::exception& e) {
        log()->warn("douyin resolve failed: {}", e.what());
        result.reset();
    }
    if (b) {
        try {
            b.quit();
        } catch (...) {
            util::note_ignored_error("platforms/douyin/page_reading: b.quit()");
        }
    }
    return result;
}

}  // namespace tarnwicket::platforms::douyin
