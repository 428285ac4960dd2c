/*
 * Builds the one record that describes this platform to the rest of the program. descriptor()
 * fills it on first use, joining the login facts, the adapter row, the factory for the note source
 * and the audio capture function. Later calls return the same object.
 */
#include "platforms/xiaohongshu/descriptor.h"

#include "login/login_checker.h"
#include "platforms/xiaohongshu/browser.h"
#include "platforms/xiaohongshu/capture.h"
#include "platforms/xiaohongshu/source.h"

namespace tarnwicket::platforms::xiaohongshu {

namespace {

// What the login floor needs to know of Xiaohongshu.
login::PlatformLogin login_facts() {
    login::PlatformLogin l;
    // This list and the cookie pair inside `l.pages` are separate and differ: only web_session is
    // in both. A renamed session cookie has to be changed in the two places.
    l.auth_cookies = {"web_session", "webId", "xsecappid"};
    l.check_page = {"xiaohongshu.web", "/"};
    l.signin_url_markers = {"/login", "/passport"};
    l.logged_in_keywords = {"user-avatar", "user-info", "avatar-wrapper"};
    l.logged_out_markers = {"扫码登录", "立即登录", "login-container"};
    l.module = login::gated_module("xiaohongshu.web", "Xiaohongshu login verification failed: ",
                                   "Please re-login to Xiaohongshu: ",
                                   browser::LaunchSite::platform_factory_cross_origin);
    // The groups are matched to fields by position, so their order must follow the declaration of
    // LoginPages.
    l.pages = login::LoginPages{
        {"xiaohongshu.web", "/"},
        {"web_session", "customerClientId"},
        {"xiaohongshu.web", "/messages"},
        {"css:.login-modal", "css:.login-reason", "手机号登录"},
        {"css:.user-avatar", "css:.reds-avatar"},
        {"登录", ".login-container", "扫码登录", ".qrcode", ".user-avatar", ".avatar", "img.avatar-item"}};
    l.cli.kind = login::CliLoginKind::page_marker_polling;
    l.cli.login_page = {"xiaohongshu.web", "/"};
    l.cli.site = browser::LaunchSite::cli_login_minimal;
    l.cli.install_hint = true;
    l.cli.scan_name = "小红书";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    // The lambda runs once, on the first call, and the language makes that initialisation
    // thread-safe. The returned reference stays valid until static objects are destroyed at exit.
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
        // Reads `d.adapter`, so the row above has to be filled in first.
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<XiaohongshuUserGenerator>(); }, [] { return check_xhs_ready(); },
                        [] { return login::get_login_command("xiaohongshu"); }});
        d.capture = extract_audio_xhs;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "xiaohongshu.web";
        d.media.probe_user_agent = media::DESKTOP_SAFARI_USER_AGENT;
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::xiaohongshu
