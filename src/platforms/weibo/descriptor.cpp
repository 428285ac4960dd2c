#include "platforms/weibo/descriptor.h"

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
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::weibo
