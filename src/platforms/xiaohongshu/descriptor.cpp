#include "platforms/xiaohongshu/descriptor.h"

#include "login/login_checker.h"
#include "platforms/xiaohongshu/browser.h"
#include "platforms/xiaohongshu/capture.h"
#include "platforms/xiaohongshu/source.h"

namespace tarnwicket::platforms::xiaohongshu {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "xiaohongshu";
        d.display_name = "Xiaohongshu";
        d.use_real_flag = "XHS_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"xiaohongshu", "XiaohongshuUserGenerator", AdapterShape::user_list, "USER_INPUTS", "uid", "MAX_NOTES", true,
                     "check_xhs_ready", false, true, IdRule::last_path_segment, InputRule::as_is};
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<XiaohongshuUserGenerator>(); }, [] { return check_xhs_ready(); },
                        [] { return login::get_login_command("xiaohongshu"); }});
        d.capture = extract_audio_xhs;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "xiaohongshu.web";
        d.media.probe_user_agent = media::DESKTOP_SAFARI_USER_AGENT;
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::xiaohongshu
