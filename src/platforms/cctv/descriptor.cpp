#include "platforms/cctv/descriptor.h"

#include "platforms/cctv/source.h"

namespace tarnwicket::platforms::cctv {

namespace {

// What the login floor needs to know of CCTV.
login::PlatformLogin login_facts() {
    login::PlatformLogin l;  // public content: no cookies or keywords; the tool only points at a column
    l.check_page = {"cctv.video", "/"};
    l.no_login_note = "（央视是公开内容，无需登录）";
    login::PlatformModule m;
    m.verify = login::VerifyKind::always;
    m.ready_note = "CCTV 公开内容，无需登录";
    m.web_role = "cctv.video";
    l.module = m;
    l.cli.public_note = "CCTV 是公开内容平台，无需扫码登录。\n直接添加栏目地址即可订阅，例如：";
    l.cli.public_example = {"cctv.video", "/zixun/whgc/index.shtml"};
    l.cli.tool_description = "CCTV scraper";
    return l;
}

}  // namespace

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
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::cctv
