#include "platforms/tiktok/descriptor.h"

#include "platforms/tiktok/capture.h"
#include "platforms/tiktok/source.h"

namespace tarnwicket::platforms::tiktok {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "tiktok";
        d.display_name = "TikTok";
        d.use_real_flag = "TIKTOK_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"tiktok", "TikTokUserGenerator", AdapterShape::single_input, "USERS", "user", nullptr, true,
                     nullptr, true, false, IdRule::tiktok_video_id, InputRule::strip_leading_at};
        // No login: no readiness check and no login command.
        d.make_source = fetchers::adapter_source(d.adapter, {[] { return std::make_unique<TikTokUserGenerator>(); }, {}, {}});
        d.capture = extract_audio_tiktok;
        // Subtitles of its own; the extractor takes any audio stream its pages offer.
        d.media.subtitles = true;
        d.media.wide_audio_formats = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "tiktok.web";
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::tiktok
