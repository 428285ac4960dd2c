#pragma once
// Each platform's media rules in one table: whether it has subtitles, whether its audio can be
// obtained, whether subtitle and extractor runs get its login cookies (and from which web host's
// domain), and the user agent the duration probe presents to its media hosts.
#include <string>
#include <vector>

namespace tarnwicket::media {

struct MediaRules {
    const char* id;
    bool subtitles = false;      // the transcript pipeline asks for the platform's own subtitles
    bool audio = false;          // the transcript pipeline can obtain the item's audio
    bool login_cookies = false;  // subtitle runs send the platform's login cookies
    const char* cookie_web_role = nullptr;  // web host whose domain cookies without one get; null: no gathering
    const char* probe_user_agent = nullptr; // null: the probe's default agent
};

// The rules of a platform; a platform not in the table gets all-false rules (with its id kept empty).
const MediaRules& media_rules(const std::string& platform);

// In the order the pipeline and the subtitle step list them.
const std::vector<std::string>& subtitle_supported_platforms();  // bilibili, youtube, tiktok
const std::vector<std::string>& audio_supported_platforms();     // bilibili, xiaohongshu, douyin, kuaishou, xiaoyuzhou, weibo
const std::vector<std::string>& needs_login_cookies_platforms();
bool subtitle_supported(const std::string& platform);
bool audio_supported(const std::string& platform);

}  // namespace tarnwicket::media
