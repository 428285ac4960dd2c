#include "platforms/xiaoyuzhou/descriptor.h"

#include "platforms/xiaoyuzhou/capture.h"
#include "platforms/xiaoyuzhou/source.h"

namespace tarnwicket::platforms::xiaoyuzhou {

namespace {

// What the login floor needs to know of Xiaoyuzhou.
login::PlatformLogin login_facts() {
    login::PlatformLogin l;  // public content: no cookies, keywords or login tool
    l.check_page = {"xiaoyuzhou.web", "/"};
    l.no_login_note = "（小宇宙是公开内容，无需登录）";
    return l;
}

}  // namespace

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
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::xiaoyuzhou
