#include "platforms/xiaohongshu/descriptor.h"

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
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::xiaohongshu
