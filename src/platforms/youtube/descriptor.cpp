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
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::youtube
