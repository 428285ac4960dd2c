#include "platforms/cctv/descriptor.h"

#include "platforms/cctv/source.h"

namespace tarnwicket::platforms::cctv {

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "cctv";
        d.display_name = "CCTV";
        d.use_real_flag = "CCTV_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"cctv", "CCTVColumnGenerator", AdapterShape::single_input, "COLUMN_URLS", "column", "MAX_VIDEOS", false,
                     nullptr, true, true, IdRule::cctv_video_id, InputRule::column_page};
        // No login: no readiness check and no login command.
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<CCTVColumnGenerator>(); }, {}, {}});
        // Its media rules stay all off: no subtitles of its own, no audio for the transcript pipeline, no
        // cookie gathering.
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::cctv
