#include "platforms/weibo/descriptor.h"

#include "login/login_checker.h"
#include "platforms/weibo/browser.h"
#include "platforms/weibo/capture.h"
#include "platforms/weibo/source.h"

namespace tarnwicket::platforms::weibo {

namespace {

// What the login floor needs to know of Weibo.
login::PlatformLogin login_facts() {
    using login::Marker;
    login::PlatformLogin l;
    l.auth_cookies = {"SUB", "SUBP", "ALF"};
    l.check_page = {"weibo.web", "/"};
    l.signin_url_markers = {Marker::host("weibo.passport"), "/login"};
    l.logged_in_keywords = {"woo-avatar-main", "全部关注"};
    l.logged_out_markers = {"立即登录", "扫码登录", "登录后"};
    l.module = login::gated_module("weibo.web", "Weibo login verification failed: ", "Please re-login to Weibo: ");
    l.pages = login::LoginPages{
        {"weibo.web", "/login.php"},
        {"SUB", "SUBP"},
        {"weibo.web", "/messages"},
        {"立即登录"},
        {"css:.woo-avatar-img", "css:.gn_login"},
        {"登录", "立即登录", ".login", ".woo-avatar-img", ".gn_login", "img.woo-avatar-img"}};
    l.cli.kind = login::CliLoginKind::page_marker_polling;
    l.cli.login_page = {"weibo.passport", "/sso/signin"};
    l.cli.scan_name = "微博";
    // The sign-in page lives on the passport host: the page markers count only once the browser left it.
    l.cli.login_host_role = "weibo.passport";
    l.cli.timeout_line = "Profile saved at ";
    return l;
}

}  // namespace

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
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::weibo
