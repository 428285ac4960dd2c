#include "platforms/kuaishou/descriptor.h"

#include "login/login_checker.h"
#include "platforms/kuaishou/browser.h"
#include "platforms/kuaishou/capture.h"
#include "platforms/kuaishou/source.h"

namespace tarnwicket::platforms::kuaishou {

namespace {

// What the login floor needs to know of Kuaishou.
login::PlatformLogin login_facts() {
    using login::Marker;
    login::PlatformLogin l;
    l.auth_cookies = {"passToken", "kuaishou.server.web_st", "kuaishou.server.web_ph", "kuaishou.web.st"};
    l.check_page = {"kuaishou.web", "/profile"};
    l.signin_url_markers = {Marker::host("kuaishou.passport")};
    l.logged_in_keywords = {"退出登录", "header-user-name"};
    l.logged_out_markers = {"sidebar-login-button", Marker::host("kuaishou.passport")};
    l.module = login::gated_module("kuaishou.web", "Kuaishou login verification failed: ", "Please re-login to Kuaishou: ");
    l.pages = login::LoginPages{{"kuaishou.web", "/"},
                                {"userId"},
                                {"kuaishou.web", "/"},
                                {"side-login"},
                                {"css:.Avatar"},
                                {"登录", "扫码登录", ".login-panel", ".user-avatar", ".profile-user"}};
    l.cli.kind = login::CliLoginKind::cookie_polling;
    l.cli.login_page = {"kuaishou.web", "/"};
    l.cli.install_hint = true;
    // The by-hand login also takes the user id cookie, which appears first.
    l.cli.poll_cookies = {"userId", "passToken", "kuaishou.server.web_st", "kuaishou.server.web_ph", "kuaishou.web.st"};
    l.cli.scan_name = "快手";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "kuaishou";
        d.display_name = "Kuaishou";
        d.use_real_flag = "KUAISHOU_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"kuaishou", "KuaishouUserGenerator", AdapterShape::user_list, "USER_INPUTS", "uid", "MAX_VIDEOS", true,
                     "check_kuaishou_ready", false, true, IdRule::last_path_segment, InputRule::as_is};
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<KuaishouUserGenerator>(); }, [] { return check_kuaishou_ready(); },
                        [] { return login::get_login_command("kuaishou"); }});
        d.capture = extract_audio_kuaishou;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "kuaishou.web";
        // Its media hosts serve the mobile site's streams.
        d.media.probe_user_agent =
            "Mozilla/5.0 (Linux; Android 13) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
            "Safari/537.36";
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::kuaishou
