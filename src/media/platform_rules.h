#pragma once
// What the media floor knows of one platform: whether its items carry subtitles of their own, whether
// their audio can be had and how the media extractor asks for it, whether subtitle and extractor runs
// get its login cookies (and from which web host's domain), and the user agent the duration probe
// presents to its media hosts. Nothing here names a platform: each platform's descriptor fills in its
// `MediaRules`, the assembly lists them in a `MediaRulesRegistry` that the core owns, and the code of
// this floor asks the registry bound to its thread.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwicket::media {

// The desktop Safari that some media hosts answer best (also the duration probe's default agent).
inline constexpr const char* DESKTOP_SAFARI_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
    "Safari/605.1.15";

struct MediaRules {
    bool subtitles = false;           // the transcript pipeline asks for the platform's own subtitles
    bool audio = false;               // the transcript pipeline can obtain the item's audio
    bool wide_audio_formats = false;  // the extractor takes any audio stream (m4a, webm, a video's sound)
                                      // where plain "best audio" finds none on the platform's pages
    bool login_cookies = false;       // subtitle runs send the platform's login cookies
    std::string cookie_web_role;      // web host whose domain cookies without one get; empty: no gathering
    bool no_login = false;            // the platform has no login: its cookies are never gathered, quietly
    std::string probe_user_agent;     // empty: the probe's default agent
};

// Every platform's media rules, in the platforms' order, keyed by platform id.
class MediaRulesRegistry {
public:
    using Row = std::pair<std::string, MediaRules>;
    MediaRulesRegistry() = default;
    explicit MediaRulesRegistry(std::vector<Row> rows) : rows_(std::move(rows)) {}
    // The platform's rules; a platform not listed gets all-false rules (no subtitles, no audio, no
    // cookies, the default probe agent).
    const MediaRules& of(std::string_view platform) const;

private:
    std::vector<Row> rows_;
};

// The registry bound to this thread, else the process's core's.
const MediaRulesRegistry& current_media_rules();
// The process's core's registry. Only the assembly knows the platforms, so it is defined there
// (app/core.cpp), filled from their descriptors.
const MediaRulesRegistry& process_media_rules();

// The current registry's rules of the platform.
const MediaRules& media_rules(const std::string& platform);
bool subtitle_supported(const std::string& platform);
bool audio_supported(const std::string& platform);

}  // namespace tarnwicket::media
