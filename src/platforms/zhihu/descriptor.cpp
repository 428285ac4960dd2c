#include "platforms/zhihu/descriptor.h"

#include "platforms/zhihu/adapter.h"

namespace tarnwicket::platforms::zhihu {

namespace {

// What the login floor needs to know of Zhihu.
login::PlatformLogin login_facts() {
    login::PlatformLogin l;
    l.auth_cookies = {"z_c0", "z_c1", "BEC"};
    l.check_page = {"zhihu.web", "/"};
    l.signin_url_markers = {"/signin", "/login"};
    l.logged_in_keywords = {"写文章", "创作中心"};
    l.logged_out_markers = {"立即登录", "登录知乎"};
    l.module = login::gated_module("zhihu.web", "Zhihu login failed: ", "Please re-login to Zhihu: ");
    l.pages = login::LoginPages{
        {"zhihu.web", "/signin"},
        {"z_c0"},
        {"zhihu.web", "/notifications"},
        {},
        {"css:.AppHeader-userInfo", "css:.Avatar"},
        {"登录", "登录知乎", ".SignFlow", ".signin", ".AppHeader-userInfo", ".Avatar"}};
    l.cli.kind = login::CliLoginKind::confirm_by_enter;
    l.cli.login_page = {"zhihu.web", "/signin"};
    l.cli.site = browser::LaunchSite::cli_login_minimal;
    l.cli.install_hint = true;
    l.cli.step_line = "1. Login to Zhihu (scan QR code or use phone)";
    l.cli.bare_profile_directory = true;
    l.cli.saved_line = "Login successful! Profile saved.\nProfile location: ";
    return l;
}

}  // namespace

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
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::zhihu
