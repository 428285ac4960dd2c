/*
 * Turns a role id into an origin, host name, authority, domain or list of match patterns, and
 * turns a host name back into a role id. A constant table gives the defaults, and overrides parsed
 * from TARNWICKET_HOST_MAP lie over it. A lookup takes the mutex, lets refresh_locked compare the
 * variable's text with the text last parsed, and only then reads the overrides. The derived forms
 * are cut from the origin string on demand, so they follow a changed variable with no cache of
 * their own.
 */
#include "shell/hosts.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "shell/config.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::shell {

namespace {

const std::vector<HostRole> HOST_ROLES = {
    {"bilibili.web", "https://www.bilibili.com", "Bilibili web host: video pages, login check page"},
    {"bilibili.space", "https://space.bilibili.com", "Bilibili space host: uploader pages"},
    {"bilibili.api", "https://api.bilibili.com", "Bilibili API host: video view API (lengths)"},
    {"bilibili.passport", "https://passport.bilibili.com", "Bilibili passport host: login pages"},
    {"bilibili.message", "https://message.bilibili.com", "Bilibili message host: private page for deep verification"},
    {"bilibili.short", "https://b23.tv", "Bilibili short-link host"},
    {"bilibili.video_cdn", "https://upos-sz-mirrorcos.bilivideo.com",
     "Bilibili video CDN hosts: media capture matches the label of their domain", "bilivideo"},
    {"douyin.web", "https://www.douyin.com", "Douyin web host: user and video pages"},
    {"douyin.short", "https://v.douyin.com", "Douyin short-link host"},
    {"douyin.passport", "https://sso.douyin.com", "Douyin passport host: login pages"},
    {"douyin.aweme", "https://www.iesdouyin.com", "Douyin aweme API host"},
    {"douyin.video_cdn", "https://v26-web.douyinvod.com",
     "Douyin video CDN hosts: media capture matches their domain", "douyinvod.com"},
    {"xiaohongshu.web", "https://www.xiaohongshu.com", "Xiaohongshu web host: profile and note pages"},
    {"xiaohongshu.short", "https://xhslink.com", "Xiaohongshu short-link host"},
    {"xiaohongshu.cdn", "https://sns-video-bd.xhscdn.com", "Xiaohongshu video CDN host"},
    {"xiaohongshu.cdn_domain", "https://sns-webpic-qc.xhscdn.com",
     "Xiaohongshu CDN domain: note pictures and streams are recognised by it", "xhscdn.com"},
    {"kuaishou.web", "https://www.kuaishou.com", "Kuaishou web host: profile pages"},
    {"kuaishou.short", "https://v.kuaishou.com", "Kuaishou short-link host"},
    {"kuaishou.passport", "https://passport.kuaishou.com", "Kuaishou passport host: login pages"},
    {"kuaishou.media_cdn", "https://v2.kwaicdn.com",
     "Kuaishou media CDN hosts: four image/video CDN domains and two Kuaishou web domains (media capture)",
     "kwaicdn.com,kwimgs.com,yximgs.com,ndcimgs.com,kuaishou.com,gifshow.com"},
    {"weibo.web", "https://weibo.com", "Weibo web host: user pages"},
    {"weibo.mobile", "https://m.weibo.cn", "Weibo mobile host: user pages by id"},
    {"weibo.passport", "https://passport.weibo.com", "Weibo passport host: login pages"},
    {"weibo.video", "https://video.weibo.com", "Weibo video host"},
    {"weibo.cdn", "https://f.video.weibocdn.com", "Weibo CDN domain: post videos and pictures", "weibocdn.com"},
    {"weibo.media_cdn", "https://f.video.weibocdn.com",
     "Weibo media CDN hosts: the Weibo CDN domain, the Sina domain, the Weibo domain and the Miaopai domain "
     "(media capture)",
     "weibocdn.com,sina.com.cn,weibo.com,miaopai.com"},
    {"sina.web", "https://www.sina.com.cn", "Sina domain: Weibo video streams may be served from it", "sina.com.cn"},
    {"sina.image_cdn", "https://wx1.sinaimg.cn", "Sina image CDN domain: pictures inside Weibo posts", "sinaimg.cn"},
    {"sina.emoticon", "https://face.t.sinajs.cn", "Sina emoticon host: emoticon images inside posts"},
    {"miaopai.web", "https://www.miaopai.com", "Miaopai domain: older Weibo videos", "miaopai.com"},
    {"zhihu.web", "https://www.zhihu.com", "Zhihu web host: people pages, hot list"},
    {"xiaoyuzhou.web", "https://www.xiaoyuzhoufm.com", "Xiaoyuzhou web host: podcast and episode pages"},
    {"youtube.web", "https://www.youtube.com", "YouTube web host: channel pages"},
    {"youtube.short", "https://youtu.be", "YouTube short-link host"},
    {"youtube.thumbnail", "https://i.ytimg.com", "YouTube thumbnail host"},
    {"google.accounts", "https://accounts.google.com", "Google accounts host: YouTube login"},
    {"tiktok.web", "https://www.tiktok.com", "TikTok web host: user pages"},
    {"tiktok.short", "https://vm.tiktok.com", "TikTok short-link host"},
    {"tiktok.video_cdn", "https://v16-webapp-prime.tiktok.com",
     "TikTok video CDN hosts: four web-player video hosts and five CDN domains (media capture)",
     "v16-webapp-prime.tiktok.com,v19-webapp-prime.tiktok.com,v16-webapp.tiktok.com,v19-webapp.tiktok.com,"
     "tiktokcdn.com,tiktokcdn-us.com,tiktokcdn-eu.com,tiktokv.com,byteoversea.com"},
    {"cctv.video", "https://tv.cctv.com", "CCTV video host: news columns"},
    {"cctv.domain", "https://www.cctv.com", "CCTV domain: the column pages' video links lie on it", "cctv.com"},
    {"cloud.production", CLOUD_PRODUCTION_ORIGIN, "the cloud service's production endpoint"},
    {"dashscope.ws", "wss://dashscope.aliyuncs.com", "DashScope real-time speech recognition"},
    {"mock.example", "https://example.com", "reserved example host: addresses of mock items"},
    {"mock.placeholder_image", "https://picsum.photos", "placeholder-image host: covers of mock items"},
};

// Guards the three variables below. Functions ending in _locked expect the caller to hold it, and
// it is not recursive, so code holding it must not call host() or another public lookup.
std::mutex g_mu;
// The exact text g_overrides was parsed from; while the variable still reads the same, no parsing
// is done.
std::string g_loaded_from;
// Tells "never read" apart from "read and empty", since g_loaded_from is empty in both cases.
bool g_loaded = false;
// Role id to origin. Holds only ids found in the table and origins that passed valid_origin, so
// readers need no further checks.
std::map<std::string, std::string> g_overrides;

// scheme://host[:port] with a non-empty host, nothing after it.
bool valid_origin(const std::string& v) {
    static const char* schemes[] = {"http://", "https://", "ws://", "wss://"};
    for (const char* s : schemes) {
        std::string p = s;
        if (v.rfind(p, 0) != 0) continue;
        std::string rest = v.substr(p.size());
        // A path, query, fragment, blank or user name part would end up in the middle of addresses
        // built by host_url, so each is refused here.
        if (rest.empty() || rest.find_first_of("/?# \t@") != std::string::npos) return false;
        auto colon = rest.rfind(':');
        // Text with a closing bracket skips the port check, because the last colon of an IPv6
        // address such as [::1] is part of the address.
        if (colon != std::string::npos && rest.find(']') == std::string::npos) {
            std::string port = rest.substr(colon + 1);
            auto n = util::parse_int(port);
            // Refuses ":80" (no host), "host:" (no port), and ports 0 and 65536. The digit test
            // turns away signs and blanks whatever parse_int makes of them.
            if (colon == 0 || port.empty() || port.find_first_not_of("0123456789") != std::string::npos || !n ||
                *n < 1 || *n > 65535)
                return false;
        }
        return true;
    }
    return false;
}

// The pointer leads into the constant table, so it stays valid without the lock and after the
// overrides change. Null means the id is unknown.
const HostRole* find_role(const std::string& id) {
    for (const auto& r : HOST_ROLES)
        if (id == r.id) return &r;
    return nullptr;
}

// Builds a complete new map or throws, and touches no shared state, so a bad entry cannot leave
// half of the overrides applied.
std::map<std::string, std::string> parse_map(const std::string& raw) {
    std::map<std::string, std::string> next;
    // Blank text means "no overrides"; the JSON parser would reject it as an error.
    if (util::trim(raw).empty()) return next;
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(raw);
    } catch (const std::exception& e) {
        throw ConfigError(std::string("TARNWICKET_HOST_MAP is not valid JSON: ") + e.what());
    }
    if (!j.is_object()) throw ConfigError("TARNWICKET_HOST_MAP must be a JSON object of role -> origin");
    for (auto& [k, v] : j.items()) {
        // Failing here keeps a misspelled role from being skipped, which would leave the intended
        // role on its built-in host.
        if (!find_role(k)) throw ConfigError("TARNWICKET_HOST_MAP names an unknown host role: " + k);
        if (!v.is_string()) throw ConfigError("TARNWICKET_HOST_MAP value for " + k + " must be a string");
        std::string origin = util::trim(v.get<std::string>());
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
        if (!valid_origin(origin))
            throw ConfigError("TARNWICKET_HOST_MAP value for " + k + " is not an origin (scheme://host[:port]): " +
                              v.get<std::string>());
        next[k] = origin;
    }
    return next;
}

// Re-reads the variable when it changed since the last read. While it is malformed every call fails,
// rather than quietly falling back to the real hosts.
void refresh_locked() {
    std::string raw = env_value("TARNWICKET_HOST_MAP").value_or("");
    if (g_loaded && raw == g_loaded_from) return;
    // Parsing comes before any assignment: when it throws, g_loaded_from keeps the older text, the
    // next call sees a difference again, and so fails again until the variable is corrected.
    auto next = parse_map(raw);
    g_overrides = std::move(next);
    g_loaded_from = raw;
    g_loaded = true;
}

// Call with g_mu held and after refresh_locked. Returns a copy, which stays good once the lock is
// released and the map replaced.
std::string origin_locked(const HostRole& r) {
    auto it = g_overrides.find(r.id);
    return it != g_overrides.end() ? it->second : r.origin;
}

std::string authority_of(const std::string& origin) {
    auto p = origin.find("://");
    return util::to_lower(p == std::string::npos ? origin : origin.substr(p + 3));
}

std::string hostname_of(const std::string& origin) {
    std::string rest = authority_of(origin);
    // A bracketed address keeps its brackets: "[::1]:8080" gives "[::1]". Cutting at the last
    // colon, as below, would break an address without a port.
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        return close == std::string::npos ? rest : rest.substr(0, close + 1);
    }
    auto colon = rest.rfind(':');
    if (colon != std::string::npos) rest = rest.substr(0, colon);
    return rest;
}

bool is_ip_or_single_label(const std::string& name) {
    if (name.empty() || name.front() == '[') return true;
    if (name.find('.') == std::string::npos) return true;
    return name.find_first_not_of("0123456789.") == std::string::npos;
}

const HostRole& role_or_throw(const std::string& role) {
    const HostRole* r = find_role(role);
    if (!r) throw ConfigError("unknown host role: " + role + " (docs/hosts.md lists the roles)");
    return *r;
}

}  // namespace

const std::vector<HostRole>& host_roles() { return HOST_ROLES; }

// Parses even when the text is unchanged. If that throws, g_loaded stays false, so the next lookup
// parses again and does not use the older overrides.
void load_host_map() {
    std::lock_guard lock(g_mu);
    g_loaded = false;  // force a re-read
    refresh_locked();
}

std::string host(const std::string& role) {
    // Done before locking, as the table never changes; an unknown role is therefore reported even
    // while the variable is malformed.
    const HostRole& r = role_or_throw(role);
    std::lock_guard lock(g_mu);
    refresh_locked();
    return origin_locked(r);
}

// The path is appended as it is, so it needs its own leading slash.
std::string host_url(const std::string& role, const std::string& path) { return host(role) + path; }

std::string host_name(const std::string& role) { return hostname_of(host(role)); }

std::string host_authority(const std::string& role) { return authority_of(host(role)); }

// Drops exactly one label: tv.cctv.com gives cctv.com. For weibo.com the remainder "com" has no
// dot, so the whole name is returned.
std::string host_domain(const std::string& role) {
    std::string name = host_name(role);
    if (is_ip_or_single_label(name)) return name;
    auto dot = name.find('.');
    std::string rest = name.substr(dot + 1);
    return rest.find('.') == std::string::npos ? name : rest;
}

std::vector<std::string> host_patterns(const std::string& role) {
    const HostRole& r = role_or_throw(role);
    std::lock_guard lock(g_mu);
    refresh_locked();
    if (g_overrides.count(r.id) || !r.patterns) return {hostname_of(origin_locked(r))};
    return util::split(r.patterns, ',');
}

std::string role_for_host(const std::string& hostname) {
    std::string h = util::to_lower(util::trim(hostname));
    if (h.empty()) return {};
    // A bracketed address contains colons itself, so only "]:" shows a port there; elsewhere any
    // colon does.
    bool with_port = h.front() == '[' ? h.find("]:") != std::string::npos : h.find(':') != std::string::npos;
    std::lock_guard lock(g_mu);
    refresh_locked();
    for (const auto& r : HOST_ROLES) {
        std::string origin = origin_locked(r);
        if ((with_port ? authority_of(origin) : hostname_of(origin)) == h) return r.id;
    }
    return {};
}

}  // namespace tarnwicket::shell
