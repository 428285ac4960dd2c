#include "media/platform_rules.h"

namespace tarnwicket::media {

namespace {

constexpr const char* SAFARI_MAC =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
    "Safari/605.1.15";

// Table order is the order of every list below (the pipeline's platform tuples, the subtitle step's
// login-cookie list).
const std::vector<MediaRules>& table() {
    static const std::vector<MediaRules> t = {
        {"bilibili", true, true, true, "bilibili.web", nullptr},
        {"xiaohongshu", false, true, true, "xiaohongshu.web", SAFARI_MAC},
        {"douyin", false, true, true, "douyin.web",
         "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.0 Mobile/15E148 Safari/604.1"},
        {"kuaishou", false, true, true, "kuaishou.web",
         "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
         "Safari/537.36"},
        {"xiaoyuzhou", false, true, false, nullptr, SAFARI_MAC},
        {"weibo", false, true, true, "weibo.web", nullptr},
        {"zhihu", false, false, true, "zhihu.web", nullptr},
        {"youtube", true, false, true, "youtube.web", nullptr},
        {"tiktok", true, false, true, "tiktok.web", nullptr},
        {"cctv", false, false, false, nullptr, nullptr},
    };
    return t;
}

std::vector<std::string> ids_where(bool MediaRules::*flag) {
    std::vector<std::string> out;
    for (const auto& r : table())
        if (r.*flag) out.emplace_back(r.id);
    return out;
}

}  // namespace

const MediaRules& media_rules(const std::string& platform) {
    static const MediaRules none{""};
    for (const auto& r : table())
        if (platform == r.id) return r;
    return none;
}

const std::vector<std::string>& subtitle_supported_platforms() {
    static const std::vector<std::string> v = ids_where(&MediaRules::subtitles);
    return v;
}

const std::vector<std::string>& audio_supported_platforms() {
    static const std::vector<std::string> v = ids_where(&MediaRules::audio);
    return v;
}

const std::vector<std::string>& needs_login_cookies_platforms() {
    static const std::vector<std::string> v = ids_where(&MediaRules::login_cookies);
    return v;
}

bool subtitle_supported(const std::string& platform) { return media_rules(platform).subtitles; }
bool audio_supported(const std::string& platform) { return media_rules(platform).audio; }

}  // namespace tarnwicket::media
