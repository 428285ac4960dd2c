#include "platforms/douyin/descriptor.h"

#include "login/login_checker.h"
#include "platforms/douyin/browser.h"
#include "platforms/douyin/capture.h"
#include "platforms/douyin/source.h"

namespace tarnwicket::platforms::douyin {

namespace {

// What the login floor needs to know of Douyin.
login::PlatformLogin login_facts() {
    using login::Marker;
    login::PlatformLogin l;
    l.auth_cookies = {"sessionid", "sessionid_ss", "sid_tt", "uid_tt", "passport_csrf_token", "passport_auth_status"};
    l.check_page = {"douyin.web", "/user/self"};
    l.signin_url_markers = {"/login", Marker::host("douyin.passport")};
    l.logged_in_keywords = {"退出登录", "semi-avatar"};
    l.logged_out_markers = {"扫码登录", "登录抖音", Marker::host("douyin.passport")};
    l.module = login::gated_module("douyin.web", "Douyin login verification failed: ", "Please re-login to Douyin: ");
    l.pages = login::LoginPages{
        {"douyin.web", "/"},
        {"sessionid_ss", "sessionid"},
        {"douyin.web", "/follow"},
        {"css:#login-panel", "css:[data-e2e='login-button']", "css:[data-e2e='nav-login']"},
        {"css:[data-e2e='user-info']", "css:.avatar"},
        {"登录", "扫码登录", "#login-panel", ".login-guide", ".avatar", "[data-e2e='user-info']"}};
    l.cli.kind = login::CliLoginKind::cookie_polling;
    l.cli.login_page = {"douyin.web", "/"};
    l.cli.install_hint = true;
    l.cli.poll_cookies = l.auth_cookies;
    l.cli.scan_name = "抖音";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "douyin";
        d.display_name = "Douyin";
        d.use_real_flag = "DOUYIN_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"douyin", "DouyinUserGenerator", AdapterShape::user_list, "USER_INPUTS", "uid", "MAX_VIDEOS", true,
                     "check_douyin_ready", false, true, IdRule::last_path_segment, InputRule::as_is};
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<DouyinUserGenerator>(); }, [] { return check_douyin_ready(); },
                        [] { return login::get_login_command("douyin"); }});
        d.capture = extract_audio_douyin;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "douyin.web";
        // Its media hosts serve the mobile site's streams.
        d.media.probe_user_agent =
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.0 Mobile/15E148 Safari/604.1";
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::douyin
