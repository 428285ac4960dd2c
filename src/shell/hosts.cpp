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

const std::vector<HostRole> kRoles = {
    {"bilibili.web", "https://www.bilibili.com", "Bilibili web host: video pages, login check page"},
    {"bilibili.space", "https://space.bilibili.com", "Bilibili space host: uploader pages"},
    {"bilibili.api", "https://api.bilibili.com", "Bilibili API host: video view API (lengths)"},
    {"bilibili.passport", "https://passport.bilibili.com", "Bilibili passport host: login pages"},
    {"bilibili.message", "https://message.bilibili.com", "Bilibili message host: private page for deep verification"},
    {"bilibili.short", "https://b23.tv", "Bilibili short-link host"},
    {"douyin.web", "https://www.douyin.com", "Douyin web host: user and video pages"},
    {"douyin.short", "https://v.douyin.com", "Douyin short-link host"},
    {"douyin.passport", "https://sso.douyin.com", "Douyin passport host: login pages"},
    {"douyin.aweme", "https://www.iesdouyin.com", "Douyin aweme API host"},
    {"xiaohongshu.web", "https://www.xiaohongshu.com", "Xiaohongshu web host: profile and note pages"},
    {"xiaohongshu.short", "https://xhslink.com", "Xiaohongshu short-link host"},
    {"xiaohongshu.cdn", "https://sns-video-bd.xhscdn.com", "Xiaohongshu video CDN host"},
    {"kuaishou.web", "https://www.kuaishou.com", "Kuaishou web host: profile pages"},
    {"kuaishou.short", "https://v.kuaishou.com", "Kuaishou short-link host"},
    {"kuaishou.passport", "https://passport.kuaishou.com", "Kuaishou passport host: login pages"},
    {"weibo.web", "https://weibo.com", "Weibo web host: user pages"},
    {"weibo.mobile", "https://m.weibo.cn", "Weibo mobile host: user pages by id"},
    {"weibo.passport", "https://passport.weibo.com", "Weibo passport host: login pages"},
    {"weibo.video", "https://video.weibo.com", "Weibo video host"},
    {"sina.emoticon", "https://face.t.sinajs.cn", "Sina emoticon host: emoticon images inside posts"},
    {"zhihu.web", "https://www.zhihu.com", "Zhihu web host: people pages, hot list"},
    {"xiaoyuzhou.web", "https://www.xiaoyuzhoufm.com", "Xiaoyuzhou web host: podcast and episode pages"},
    {"youtube.web", "https://www.youtube.com", "YouTube web host: channel pages"},
    {"youtube.short", "https://youtu.be", "YouTube short-link host"},
    {"youtube.thumbnail", "https://i.ytimg.com", "YouTube thumbnail host"},
    {"google.accounts", "https://accounts.google.com", "Google accounts host: YouTube login"},
    {"tiktok.web", "https://www.tiktok.com", "TikTok web host: user pages"},
    {"tiktok.short", "https://vm.tiktok.com", "TikTok short-link host"},
    {"cctv.video", "https://tv.cctv.com", "CCTV video host: news columns"},
    {"cloud.production", "https://api.tarnwicket.com", "the cloud service's production endpoint"},
    {"dashscope.ws", "wss://dashscope.aliyuncs.com", "DashScope real-time speech recognition"},
};

std::mutex g_mu;
std::string g_loaded_from;
std::map<std::string, std::string> g_overrides;

bool valid_origin(const std::string& v) {
    static const char* schemes[] = {"http://", "https://", "ws://", "wss://"};
    for (const char* s : schemes) {
        std::string p = s;
        if (v.rfind(p, 0) == 0) {
            std::string rest = v.substr(p.size());
            if (rest.empty() || rest.find('/') != std::string::npos || rest.find(' ') != std::string::npos) return false;
            return true;
        }
    }
    return false;
}

const HostRole* find_role(const std::string& id) {
    for (const auto& r : kRoles)
        if (id == r.id) return &r;
    return nullptr;
}

// Re-reads the variable when it changed since the last read.
void refresh_locked() {
    std::string raw = env_value("TARNWICKET_HOST_MAP").value_or("");
    if (raw == g_loaded_from && (!raw.empty() || g_overrides.empty())) return;
    std::map<std::string, std::string> next;
    if (!util::trim(raw).empty()) {
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(raw);
        } catch (const std::exception& e) {
            throw ConfigError(std::string("TARNWICKET_HOST_MAP is not valid JSON: ") + e.what());
        }
        if (!j.is_object()) throw ConfigError("TARNWICKET_HOST_MAP must be a JSON object of role -> origin");
        for (auto& [k, v] : j.items()) {
            if (!find_role(k)) throw ConfigError("TARNWICKET_HOST_MAP names an unknown host role: " + k);
            if (!v.is_string()) throw ConfigError("TARNWICKET_HOST_MAP value for " + k + " must be a string");
            std::string origin = v.get<std::string>();
            while (!origin.empty() && origin.back() == '/') origin.pop_back();
            if (!valid_origin(origin))
                throw ConfigError("TARNWICKET_HOST_MAP value for " + k + " is not an origin (scheme://host[:port]): " +
                                  v.get<std::string>());
            next[k] = origin;
        }
    }
    g_overrides = std::move(next);
    g_loaded_from = raw;
}

std::string hostname_of(const std::string& origin) {
    auto p = origin.find("://");
    std::string rest = p == std::string::npos ? origin : origin.substr(p + 3);
    auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) rest = rest.substr(0, colon);
    return util::to_lower(rest);
}

}  // namespace

const std::vector<HostRole>& host_roles() { return kRoles; }

void load_host_map() {
    std::lock_guard lock(g_mu);
    g_loaded_from = "\x01";  // force a re-read
    refresh_locked();
}

std::string host(const std::string& role) {
    std::lock_guard lock(g_mu);
    const HostRole* r = find_role(role);
    if (!r) throw std::out_of_range("unknown host role: " + role);
    try {
        refresh_locked();
    } catch (const ConfigError&) {
        // A bad map was reported at start-up; later calls keep the built-in value.
    }
    auto it = g_overrides.find(role);
    return it != g_overrides.end() ? it->second : r->origin;
}

std::string host_url(const std::string& role, const std::string& path) { return host(role) + path; }

std::string role_for_host(const std::string& hostname) {
    std::string h = util::to_lower(hostname);
    for (const auto& r : kRoles) {
        if (hostname_of(host(r.id)) == h) return r.id;
    }
    return {};
}

}  // namespace tarnwicket::shell
