#include "platforms/tiktok/descriptor.h"

#include "platforms/tiktok/capture.h"
#include "platforms/tiktok/source.h"

namespace tarnwicket::platforms::tiktok {

namespace {

// What the login floor needs to know of TikTok.
login::PlatformLogin login_facts() {
    login::PlatformLogin l;
    // Fetched without a login; the profile's cookies serve the media extractor.
    l.auth_cookies = {"sessionid", "sessionid_ss", "sid_tt", "tt_chain_token", "passport_csrf_token"};
    l.check_page = {"tiktok.web", "/setting"};
    l.signin_url_markers = {"/login", "/signup"};
    l.logged_in_keywords = {"nav-user-actions", "user-avatar"};
    l.logged_out_markers = {"Log in to TikTok", "login-modal"};
    l.module =
        login::navigation_module("tiktok.web", "/setting", "TikTok not logged in: redirected to ", {"/login", "/signup"});
    l.pages = login::LoginPages{{"tiktok.web", "/login"},
                                {"sessionid", "sid_tt", "uid_tt"},
                                {"tiktok.web", "/setting"},
                                {},
                                {"css:[data-e2e='profile-icon']"},
                                {"Log in", "log in", "[data-e2e='top-login-button']", "[data-e2e='profile-icon']",
                                 ".avatar", "[data-e2e='nav-profile']"}};
    l.cli.kind = login::CliLoginKind::page_marker_polling;
    l.cli.login_page = {"tiktok.web", "/login"};
    l.cli.open_line = ">>> Browser will open, please sign in to TikTok. Auto-detect when done. <<<";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "tiktok";
        d.display_name = "TikTok";
        d.use_real_flag = "TIKTOK_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"tiktok", "TikTokUserGenerator", AdapterShape::single_input, "USERS", "user", nullptr, true,
                     nullptr, true, false, IdRule::tiktok_video_id, InputRule::strip_leading_at};
        // No login: no readiness check and no login command.
        d.make_source = fetchers::adapter_source(d.adapter, {[] { return std::make_unique<TikTokUserGenerator>(); }, {}, {}});
        d.capture = extract_audio_tiktok;
        // Subtitles of its own; the extractor takes any audio stream its pages offer.
        d.media.subtitles = true;
        d.media.wide_audio_formats = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "tiktok.web";
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::tiktok
