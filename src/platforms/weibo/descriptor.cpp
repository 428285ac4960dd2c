#include "platforms/weibo/descriptor.h"

#include "login/login_checker.h"
#include "platforms/weibo/browser.h"
#include "platforms/weibo/capture.h"
#include "platforms/weibo/source.h"

namespace tarnwicket::platforms::weibo {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "weibo";
        d.display_name = "Weibo";
        d.use_real_flag = "WEIBO_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"weibo", "WeiboUserGenerator", AdapterShape::user_list, "USER_INPUTS", "uid", "MAX_POSTS", true,
                     "check_weibo_ready", false, true, IdRule::last_path_segment, InputRule::as_is};
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<WeiboUserGenerator>(); }, [] { return check_weibo_ready(); },
                        [] { return login::get_login_command("weibo"); }});
        d.capture = extract_audio_weibo;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "weibo.web";
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::weibo
