/*
 * Answers questions about a platform's media by a linear search through the registry bound to the
 * calling thread, or through the process's own when none is bound.
 */
#include "media/platform_rules.h"

#include "util/context.h"

namespace tarnwicket::media {

const MediaRules& MediaRulesRegistry::of(std::string_view platform) const {
    // Static because a reference is returned: the fallback must outlive the call.
    static const MediaRules none;
    for (const auto& [id, rules] : rows_)
        if (platform == id) return rules;
    return none;
}

const MediaRulesRegistry& current_media_rules() {
    if (const MediaRulesRegistry* bound = util::bound_to_thread<const MediaRulesRegistry>()) return *bound;
    return process_media_rules();
}

const MediaRules& media_rules(const std::string& platform) { return current_media_rules().of(platform); }
bool subtitle_supported(const std::string& platform) { return media_rules(platform).subtitles; }
bool audio_supported(const std::string& platform) { return media_rules(platform).audio; }

}  // namespace tarnwicket::media
