#include "platforms/youtube/descriptor.h"

#include "platforms/youtube/source.h"

namespace tarnwicket::platforms::youtube {

namespace {

// What the login floor needs to know of YouTube.
login::PlatformLogin login_facts() {
    using login::Marker;
    login::PlatformLogin l;
    // Fetched without a login; the profile's cookies serve the media extractor.
    l.auth_cookies = {"SAPISID", "__Secure-1PSID", "__Secure-3PSID", "LOGIN_INFO"};
    l.check_page = {"youtube.web", "/account"};
    l.signin_url_markers = {"/signin", Marker::host("google.accounts")};
    l.logged_in_keywords = {"account-info-header", "ytd-account-section-list"};
    l.logged_out_markers = {"Sign in", "yt-icon-button-sign-in"};
    l.shared_signin_hosts = {"google.accounts"};
    l.module = login::navigation_module("youtube.web", "/account", "YouTube not logged in: redirected to ", {"/signin"},
                                        {"google.accounts"});
    l.pages = login::LoginPages{{"google.accounts", "/signin/v2/identifier?service=youtube"},
                                {"SID", "SAPISID", "LOGIN_INFO"},
                                {"youtube.web", "/account"},
                                {},
                                {"css:#avatar-btn"},
                                {"Sign in", "sign in", "ytd-button-renderer#sign-in-button", "#avatar-btn", "img#img",
                                 "ytd-topbar-menu-button-renderer"}};
    l.cli.kind = login::CliLoginKind::confirm_by_enter;
    l.cli.login_page = {"google.accounts", "/signin/v2/identifier?service=youtube"};
    l.cli.step_line = "1. Sign in to your Google / YouTube account in the browser";
    l.cli.keep_line = "";
    l.cli.notify_on_failed_verify = false;
    l.cli.failed_line =
        "Login verification failed. The profile may still be usable if Google's anti-bot check is delaying "
        "verification; try again, or test the profile with the media extractor directly.";
    return l;
}

}  // namespace

const PlatformDescriptor& descriptor() {
    static const PlatformDescriptor d = [] {
        using fetchers::AdapterShape;
        using fetchers::IdRule;
        using fetchers::InputRule;
        PlatformDescriptor d;
        d.id = "youtube";
        d.display_name = "YouTube";
        d.use_real_flag = "YOUTUBE_USE_REAL";
        d.needs_login = false;
        // platform, source class, shape, input, input kind, own cap, sets run cap, readiness check,
        // trims to limit, passes platform, id rule, input rule
        d.adapter = {"youtube", "YouTubeChannelGenerator", AdapterShape::single_input, "CHANNELS", "channel", nullptr, true,
                     nullptr, true, false, IdRule::youtube_video_id, InputRule::as_is};
        // No login: no readiness check and no login command.
        d.make_source = fetchers::adapter_source(
            d.adapter, {[] { return std::make_unique<YouTubeChannelGenerator>(); }, {}, {}});
        // Subtitles of its own; the extractor takes any audio stream its pages offer.
        d.media.subtitles = true;
        d.media.wide_audio_formats = true;
        d.media.login_cookies = true;
        d.media.cookie_web_role = "youtube.web";
        d.login = login_facts();
        return d;
    }();
    return d;
}

}  // namespace tarnwicket::platforms::youtube
