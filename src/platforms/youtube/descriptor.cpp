#include "platforms/youtube/descriptor.h"

#include "platforms/youtube/source.h"

namespace tarnwicket::platforms::youtube {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "youtube";
        d.display_name = "YouTube";
        d.use_real_flag = "YOUTUBE_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"youtube", "YouTubeChannelGenerator", AdapterShape::single_input, "CHANNELS", "channel", nullptr, true,
                     nullptr, true, false, IdRule::youtube_video_id, InputRule::as_is};
        // No login: no readiness check and no login command.
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<YouTubeChannelGenerator>(); }, {}, {}});
        // Subtitles of its own; the extractor takes any audio stream its pages offer.
        d.media.subtitles = true;
        d.media.wide_audio_formats = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "youtube.web";
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::youtube
