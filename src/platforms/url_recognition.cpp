#include "platforms/url_recognition.h"

#include <vector>

#include "net/http_client.h"
#include "platforms/douyin/page_reading.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.url_recognition");
    return l;
}

enum class Chars { digits, alnum, word, handle };

bool allowed(char ch, Chars set) {
    bool digit = ch >= '0' && ch <= '9';
    bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    switch (set) {
        case Chars::digits: return digit;
        case Chars::alnum: return digit || letter;
        case Chars::word: return digit || letter || ch == '_' || ch == '-';
        case Chars::handle: return digit || letter || ch == '_' || ch == '-' || ch == '.';
    }
    return false;
}

std::string built_in_origin(const std::string& role) {
    for (const auto& r : shell::host_roles())
        if (role == r.id) return r.origin;
    return {};
}

std::string authority_of(const std::string& origin) {
    auto p = origin.find("://");
    return util::to_lower(p == std::string::npos ? origin : origin.substr(p + 3));
}

// A host name as the rules see it: either the whole name, or its registrable domain (the name without
// its first label when it has more than two, so www.douyin.com gives douyin.com and weibo.com stays).
std::string domain_of(const std::string& name) {
    size_t dots = 0;
    for (char ch : name) dots += ch == '.';
    if (dots < 2) return name;
    return name.substr(name.find('.') + 1);
}

struct HostText {
    std::string text;     // lower case
    bool bounded;         // must be followed by the end of the authority (a local server's host:port)
};

// The names under which a role's host may appear in an address: its real name, and the local origin a
// host map points the role at (tests stand in a loopback server for a platform host this way).
std::vector<HostText> names_for(const std::string& role, bool as_domain) {
    std::vector<HostText> out;
    std::string real = authority_of(built_in_origin(role));
    out.push_back({as_domain ? domain_of(real) : real, false});
    std::string mapped = authority_of(shell::host(role));
    if (mapped != real) out.push_back({mapped, true});
    return out;
}

bool ends_authority(const std::string& s, size_t pos) {
    return pos >= s.size() || s[pos] == '/' || s[pos] == '?' || s[pos] == '#';
}

// Whether the lower-cased address holds one of the role's names followed by `path` (which may be empty).
bool mentions(const std::string& lower, const std::string& role, bool as_domain, const std::string& path) {
    for (const auto& h : names_for(role, as_domain)) {
        std::string needle = h.text + path;
        for (size_t pos = lower.find(needle); pos != std::string::npos; pos = lower.find(needle, pos + 1)) {
            if (!h.bounded || !path.empty() || ends_authority(lower, pos + needle.size())) return true;
        }
    }
    return false;
}

struct Rule {
    const char* platform;
    const char* role;
    bool as_domain;
    const char* prefix;
    Chars chars;
    const char* id_start;  // the id must begin with this (any case); empty for none
};

const Rule ADDRESS_RULES[] = {
    {"bilibili", "bilibili.space", false, "/", Chars::digits, ""},
    {"bilibili", "bilibili.web", true, "/space/", Chars::digits, ""},
    {"xiaohongshu", "xiaohongshu.web", true, "/user/profile/", Chars::alnum, ""},
    {"douyin", "douyin.web", true, "/user/", Chars::word, ""},
    {"kuaishou", "kuaishou.web", true, "/profile/", Chars::word, ""},
    {"weibo", "weibo.web", true, "/u/", Chars::digits, ""},
    {"zhihu", "zhihu.web", true, "/people/", Chars::word, ""},
    {"xiaoyuzhou", "xiaoyuzhou.web", true, "/podcast/", Chars::alnum, ""},
    {"youtube", "youtube.web", true, "/@", Chars::handle, ""},
    {"youtube", "youtube.web", true, "/channel/", Chars::word, "uc"},
    {"tiktok", "tiktok.web", true, "/@", Chars::handle, ""},
    {"cctv", "cctv.video", false, "/zixun/", Chars::word, ""},
};

// The first place where one of the rule's names and its prefix are followed by an id; the id keeps the
// letters as written in the address.
std::optional<std::string> apply(const Rule& r, const std::string& address, const std::string& lower) {
    std::string start = r.id_start;
    for (const auto& h : names_for(r.role, r.as_domain)) {
        std::string needle = h.text + r.prefix;
        for (size_t pos = lower.find(needle); pos != std::string::npos; pos = lower.find(needle, pos + 1)) {
            size_t b = pos + needle.size();
            size_t e = b;
            while (e < address.size() && allowed(address[e], r.chars)) ++e;
            if (e - b <= start.size()) continue;
            if (!start.empty() && lower.compare(b, start.size(), start) != 0) continue;
            return address.substr(b, e - b);
        }
    }
    return std::nullopt;
}

// The Douyin path reads the page in the user's logged-in browser.
std::optional<ResolvedPlatformUrl> resolve_douyin_page(const std::string& address) {
    auto author = platforms::douyin::read_douyin_page(address);
    if (!author) return std::nullopt;
    return ResolvedPlatformUrl{"douyin", author->sec_uid, author->name};
}

std::optional<ResolvedPlatformUrl> follow_redirects(const std::string& address) {
    net::RequestOptions opts;
    opts.follow_redirects = true;
    opts.timeout = std::chrono::seconds(10);
    opts.headers = {{"User-Agent", "Mozilla/5.0"}};
    auto r = net::head(address, opts);
    if (!r.transport_ok()) {
        log()->debug("redirect follow failed for {}: {}", address, r.error);
        return std::nullopt;
    }
    auto parsed = parse_platform_url(r.final_url);
    if (!parsed) return std::nullopt;
    return ResolvedPlatformUrl{parsed->platform, parsed->account_id, ""};
}

}  // namespace

std::string account_page_url(const std::string& platform, const std::string& account_id) {
    for (const auto& r : ADDRESS_RULES) {
        if (platform != r.platform) continue;
        // YouTube channel ids begin with UC; anything else is a handle.
        if (*r.id_start && util::to_lower(account_id).rfind(r.id_start, 0) != 0) continue;
        if (platform == "youtube" && !*r.id_start && util::to_lower(account_id).rfind("uc", 0) == 0 &&
            account_id.size() > 20)
            continue;
        return shell::host_url(r.role, std::string(r.prefix) + account_id);
    }
    return {};
}

std::optional<ParsedPlatformUrl> parse_platform_url(const std::string& address) {
    std::string a = util::trim(address);
    if (a.empty()) return std::nullopt;
    std::string lower = util::to_lower(a);
    for (const auto& r : ADDRESS_RULES) {
        if (auto id = apply(r, a, lower)) return ParsedPlatformUrl{r.platform, *id};
    }
    return std::nullopt;
}

std::string platform_hint(const std::string& address) {
    std::string lower = util::to_lower(util::trim(address));
    if (lower.empty()) return {};
    if (mentions(lower, "douyin.short", false, "") || mentions(lower, "douyin.web", true, "/video/") ||
        mentions(lower, "douyin.web", true, "/jingxuan"))
        return "douyin";
    if (mentions(lower, "xiaohongshu.short", false, "") || mentions(lower, "xiaohongshu.web", true, "/explore/") ||
        mentions(lower, "xiaohongshu.web", true, "/discovery/"))
        return "xiaohongshu";
    if (mentions(lower, "kuaishou.web", true, "/short-video/") || mentions(lower, "kuaishou.web", true, "/video/") ||
        mentions(lower, "kuaishou.short", false, ""))
        return "kuaishou";
    if (mentions(lower, "bilibili.short", false, "") || mentions(lower, "bilibili.web", true, "/video/"))
        return "bilibili";
    if (mentions(lower, "weibo.web", true, "/") && !util::contains(lower, "/u/")) return "weibo";
    if (mentions(lower, "tiktok.short", false, "") || mentions(lower, "tiktok.web", true, "/t/")) return "tiktok";
    return {};
}

std::optional<ResolvedPlatformUrl> resolve(const std::string& address) {
    std::string a = util::trim(address);
    if (auto p = parse_platform_url(a)) return ResolvedPlatformUrl{p->platform, p->account_id, ""};
    std::string hint = platform_hint(a);
    if (hint.empty()) return std::nullopt;
    if (hint == "douyin") return resolve_douyin_page(a);
    return follow_redirects(a);
}

}  // namespace tarnwicket::platforms
