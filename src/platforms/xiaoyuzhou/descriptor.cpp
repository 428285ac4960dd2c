#include "platforms/xiaoyuzhou/descriptor.h"

#include "platforms/xiaoyuzhou/capture.h"
#include "platforms/xiaoyuzhou/source.h"

namespace tarnwicket::platforms::xiaoyuzhou {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "xiaoyuzhou";
        d.display_name = "Xiaoyuzhou";
        d.use_real_flag = "XIAOYUZHOU_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"xiaoyuzhou", "XiaoyuzhouPodcastGenerator", AdapterShape::single_input, "PODCAST_INPUTS", "pod", "MAX_EPISODES", true,
                     nullptr, true, true, IdRule::episode_id, InputRule::as_is};
        // No login: no readiness check and no login command.
        d.make_source =
            fetchers::adapter_source(d.adapter, {[] { return std::make_unique<XiaoyuzhouPodcastGenerator>(); }, {}, {}});
        d.capture = extract_audio_xiaoyuzhou;
        // Public episodes: audio without any cookies.
        d.media.audio = true;
        d.media.no_login = true;
        d.media.probe_user_agent = media::DESKTOP_SAFARI_USER_AGENT;
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::xiaoyuzhou
