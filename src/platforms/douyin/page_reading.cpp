#include "platforms/douyin/page_reading.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "browser/fetch_slots.h"
#include "platforms/douyin/browser.h"
#include "shell/logging.h"
#include "platforms/url_recognition.h"
#include "util/html.h"
#include "util/pause.h"
#include "util/ignored.h"
#include "util/text.h"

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

constexpr const char* PACE_PUSH = "self.__pace_f.push([1,\"";
constexpr const char* DESC_KEY = "\"desc\":";
constexpr const char* CREATE_TIME_KEY = "\"createTime\":";
constexpr long long EARLIEST_CREATE_TIME = 1000000000LL;     // exclusive: earlier reads are not seconds
constexpr long long LATEST_CREATE_TIME = 100000000000LL;     // exclusive: later ones are milliseconds or junk

// The text of a string literal whose opening quote ends just before `from`, escapes kept as written;
// nothing when the literal never closes.
std::optional<std::string> literal_at(const std::string& s, size_t from) {
    for (size_t i = from; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
            continue;
        }
        if (s[i] == '"') return s.substr(from, i - from);
    }
    return std::nullopt;
}

// A literal's escapes decoded as JSON would; text JSON refuses (raw line breaks, stray escapes) keeps
// everything but its escaped quotes and backslashes.
std::string decode_literal(const std::string& raw) {
    try {
        return nlohmann::json::parse("\"" + raw + "\"").get<std::string>();
    } catch (const std::exception&) {
        std::string out;
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
                out += raw[++i];
            } else {
                out += raw[i];
            }
        }
        return out;
    }
}

// The first "desc":"…" string value, decoded; empty when the payload has none.
std::string first_desc(const std::string& payload) {
    const std::string key = std::string(DESC_KEY) + "\"";
    const size_t p = payload.find(key);
    if (p == std::string::npos) return {};
    auto raw = literal_at(payload, p + key.size());
    if (!raw) return {};
    try {
        return nlohmann::json::parse("\"" + *raw + "\"").get<std::string>();
    } catch (const std::exception&) {
        return *raw;
    }
}

// The digits of the first "createTime": that is followed by digits.
std::optional<long long> first_create_time(const std::string& payload) {
    const size_t klen = std::strlen(CREATE_TIME_KEY);
    for (size_t p = payload.find(CREATE_TIME_KEY); p != std::string::npos; p = payload.find(CREATE_TIME_KEY, p + 1)) {
        size_t e = p + klen;
        while (e < payload.size() && std::isdigit(static_cast<unsigned char>(payload[e]))) ++e;
        if (e == p + klen) continue;
        const std::string digits = payload.substr(p + klen, e - p - klen);
        if (digits.size() > 15) return LATEST_CREATE_TIME;  // far beyond any accepted value
        return std::stoll(digits);
    }
    return std::nullopt;
}

std::string https_if_protocol_relative(const std::string& url) { return url.rfind("//", 0) == 0 ? "https:" + url : url; }

}  // namespace

NoteMetadata extract_note_metadata(const std::string& html) {
    const size_t plen = std::strlen(PACE_PUSH);
    std::string best;
    bool found = false;
    for (size_t p = html.find(PACE_PUSH); p != std::string::npos; p = html.find(PACE_PUSH, p + plen)) {
        auto raw = literal_at(html, p + plen);
        if (!raw) continue;
        std::string payload = decode_literal(*raw);
        if (!util::contains(payload, DESC_KEY) || !util::contains(payload, CREATE_TIME_KEY)) continue;
        if (!found || payload.size() > best.size()) {
            best = std::move(payload);
            found = true;
        }
    }
    NoteMetadata meta;
    if (!found) return meta;
    meta.desc = first_desc(best);
    if (auto t = first_create_time(best); t && *t > EARLIEST_CREATE_TIME && *t < LATEST_CREATE_TIME)
        meta.published_at = fetchers::DateTime::shanghai(std::chrono::system_clock::time_point(std::chrono::seconds(*t)));
    return meta;
}

std::string note_image_hash(const std::string& url) {
    std::string path = url;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
        auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    } else if (path.rfind("//", 0) == 0) {
        auto slash = path.find('/', 2);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const auto segments = util::split(path, '/');
    for (size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].rfind("tos-cn-i-", 0) != 0) continue;
        const std::string& next = segments[i + 1];
        size_t e = 0;
        while (e < next.size() && std::isalnum(static_cast<unsigned char>(next[e]))) ++e;
        if (e > 0) return next.substr(0, e);
        break;
    }
    return url;
}

NotePage read_note_page(const std::string& html) {
    NotePage page;
    const auto doc = util::html::Document::parse(html);
    if (auto title = doc.select_first("title")) {
        std::string t = util::trim(title.text());
        const std::string tail = "抖音";
        if (t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
            std::string rest = util::trim(t.substr(0, t.size() - tail.size()));
            if (!rest.empty() && rest.back() == '-') t = rest.substr(0, rest.size() - 1);
        }
        page.title = util::trim(t);
    }
    std::set<std::string> seen;
    for (const auto& img : doc.select("img")) {
        auto src = img.attribute("src");
        if (!src) src = img.attribute("data-src");
        if (!src || !util::contains(*src, NOTE_IMAGE_MARKER)) continue;
        std::string url = https_if_protocol_relative(util::trim(*src));
        if (seen.insert(note_image_hash(url)).second) page.photos.push_back(std::move(url));
    }
    page.meta = extract_note_metadata(html);
    return page;
}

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
