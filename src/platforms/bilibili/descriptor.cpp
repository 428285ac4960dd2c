/*
 * Builds the one record that describes Bilibili to the rest of the program: how it is fetched, how
 * its audio is captured and what a logged-in page looks like. The record is filled on first use
 * and then shared by reference as a constant.
 */
#include "platforms/bilibili/descriptor.h"

#include "platforms/bilibili/adapter.h"
#include "platforms/bilibili/capture.h"

namespace tarnwicket::platforms::bilibili {

namespace {

// What the login floor needs to know of Bilibili.
login::PlatformLogin login_facts() {
    using login::Marker;
    login::PlatformLogin l;
    // Two of these names recur in the login pages below, so a renamed cookie has to be changed in
    // both places.
    l.auth_cookies = {"SESSDATA", "bili_jct", "DedeUserID"};
    l.check_page = {"bilibili.web", "/"};
    l.signin_url_markers = {"/login", Marker::host("bilibili.passport")};
    // These and the markers below mix page text with class names. The Chinese words must stay as
    // the site shows them, since a translation would match nothing.
    l.logged_in_keywords = {"投稿", "header-avatar"};
    l.logged_out_markers = {"header-login-entry", "立即登录"};
    l.module = login::gated_module("bilibili.web", "Bilibili login check failed: ", "Please re-login: ");
    // Has to follow the assignment above, because it writes into the module just stored.
    l.module->profile_needs_content = true;
    l.pages = login::LoginPages{
        {"bilibili.passport", "/login"},
        {"SESSDATA", "bili_jct"},
        {"bilibili.message", "/"},
        {"扫码登录"},
        {"css:.header-avatar", "css:.bili-avatar", "css:.right-entry__outside"},
        {"扫码登录", ".login-btn", ".header-avatar", ".bili-avatar", "img.bili-avatar-img", ".right-entry__outside"}};
    l.cli.kind = login::CliLoginKind::confirm_by_enter;
    l.cli.login_page = {"bilibili.passport", "/login"};
    l.cli.site = browser::LaunchSite::cli_login_minimal;
    l.cli.install_hint = true;
    l.cli.step_line = "1. Login to Bilibili (scan QR code or use SMS)";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    // A local static is initialised once even when several threads call together, and the lambda
    // lets it be filled step by step yet stay const.
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        // The browser and capture code look up the login module by this same id, so it cannot be
        // changed here alone.
        d.id = "bilibili";
        d.display_name = "Bilibili";
        d.use_real_flag = "BILIBILI_USE_REAL";
        d.needs_login = true;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"bilibili", "BilibiliUPGenerator", AdapterShape::own, "UP_MIDS", "mid", "MAX_VIDEOS_DAILY", true,
                     "check_bilibili_ready", false, false, IdRule::bv_or_av, InputRule::as_is};
        // A factory rather than an instance: each call makes a new source, owned by the caller.
        d.make_source = [] { return std::make_unique<BilibiliSource>(); };
        d.capture = extract_audio_bilibili;
        d.media.subtitles = true;
        d.media.audio = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "bilibili.web";
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::bilibili
