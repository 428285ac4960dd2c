#include "platforms/zhihu/descriptor.h"

#include "platforms/zhihu/adapter.h"

namespace tarnwicket::platforms::zhihu {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "zhihu";
        d.display_name = "Zhihu";
        d.use_real_flag = "ZHIHU_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"zhihu", "ZhihuUserGenerator", AdapterShape::own, "USER_INPUTS", "uid", nullptr, true,
                     "check_zhihu_ready", false, true, IdRule::own, InputRule::as_is};
        d.make_source = [] { return std::make_unique<ZhihuSource>(); };
        d.media.login_cookies = true;
        d.media.cookie_web_role = "zhihu.web";
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::zhihu
