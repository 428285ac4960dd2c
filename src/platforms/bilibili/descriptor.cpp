#include "platforms/bilibili/descriptor.h"

#include "platforms/bilibili/adapter.h"
#include "platforms/bilibili/capture.h"

namespace tarnwicket::platforms::bilibili {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "bilibili";
        d.display_name = "Bilibili";
        d.use_real_flag = "BILIBILI_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"bilibili", "BilibiliUPGenerator", AdapterShape::own, "UP_MIDS", "mid", "MAX_VIDEOS_DAILY", true,
                     "check_bilibili_ready", false, false, IdRule::bv_or_av, InputRule::as_is};
        d.make_source = [] { return std::make_unique<BilibiliSource>(); };
        d.capture = extract_audio_bilibili;
        d.media.subtitles = true;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "bilibili.web";
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::bilibili
