#include "login/cli_login.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iomanip>
#include <iostream>

#include "login/login_checker.h"
#include "login/platform_browser.h"
#include "browser/profiles.h"
#include "shell/hosts.h"
#include "util/command_line.h"
#include "util/pause.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::login {

namespace fs = std::filesystem;

namespace {

constexpr int POLL_SECONDS = 5;

bool is_one_of(const std::string& platform, std::initializer_list<Platform> platforms) {
    for (Platform p : platforms)
        if (is_platform(platform, p)) return true;
    return false;
}

const std::string& rule60() {
    static const std::string r(60, '=');
    return r;
}

std::string login_page(const std::string& platform) {
    if (is_platform(platform, Platform::bilibili)) return shell::host_url("bilibili.passport", "/login");
    if (is_platform(platform, Platform::zhihu)) return shell::host_url("zhihu.web", "/signin");
    if (is_platform(platform, Platform::youtube)) return shell::host_url("google.accounts", "/signin/v2/identifier?service=youtube");
    if (is_platform(platform, Platform::douyin)) return shell::host_url("douyin.web", "/");
    if (is_platform(platform, Platform::kuaishou)) return shell::host_url("kuaishou.web", "/");
    if (is_platform(platform, Platform::weibo)) return shell::host_url("weibo.passport", "/sso/signin");
    if (is_platform(platform, Platform::xiaohongshu)) return shell::host_url("xiaohongshu.web", "/");
    if (is_platform(platform, Platform::tiktok)) return shell::host_url("tiktok.web", "/login");
    return {};
}

browser::LaunchSite cli_site(const std::string& platform) {
    if (is_one_of(platform, {Platform::bilibili, Platform::xiaohongshu, Platform::zhihu}))
        return browser::LaunchSite::cli_login_minimal;
    return browser::LaunchSite::cli_login;
}

const std::vector<std::string>& polling_cookies(const std::string& platform) {
    static const std::vector<std::string> douyin = {"sessionid",   "sessionid_ss",        "sid_tt",
                                                    "uid_tt",      "passport_csrf_token", "passport_auth_status"};
    static const std::vector<std::string> kuaishou = {"userId", "passToken", "kuaishou.server.web_st",
                                                      "kuaishou.server.web_ph", "kuaishou.web.st"};
    static const std::vector<std::string> none;
    if (is_platform(platform, Platform::douyin)) return douyin;
    if (is_platform(platform, Platform::kuaishou)) return kuaishou;
    return none;
}

// The Chinese name in the "please scan" line.
std::string scan_name(const std::string& platform) {
    if (is_platform(platform, Platform::douyin)) return "抖音";
    if (is_platform(platform, Platform::kuaishou)) return "快手";
    if (is_platform(platform, Platform::xiaohongshu)) return "小红书";
    if (is_platform(platform, Platform::weibo)) return "微博";
    return platform;
}

void print_banner(std::ostream& out, const PlatformModule& m, const fs::path& profile) {
    out << rule60() << "\n" << m.display << " Login Setup\n" << "Profile directory: " << profile.string() << "\n"
        << rule60() << std::endl;
}

bool print_layer_missing(std::ostream& out, const std::string& platform) {
    out << "ERROR: " << browser_layer_missing_message() << std::endl;
    if (is_one_of(platform,
                  {Platform::bilibili, Platform::douyin, Platform::kuaishou, Platform::xiaohongshu, Platform::zhihu}))
        out << "Install one with your system's package manager (for example: apt install chromium), then run "
            << get_login_command(platform) << " again." << std::endl;
    return false;
}

browser::BrowserHandle launch_cli_browser(const std::string& platform) {
    auto opts = browser::launch_options_for(cli_site(platform), platform, false);
    return browser::BrowserHandle(cdp::Browser::launch(opts));
}

void open_quietly(const browser::BrowserHandle& b, const std::string& url, std::ostream& out) {
    try {
        b->open(url);
    } catch (const std::exception& e) {
        out << "  (navigation: " << e.what() << ")" << std::endl;
    }
}

std::string current_url(const browser::BrowserHandle& b) {
    try {
        return b.url();
    } catch (...) {
        util::note_ignored_error("login/cli_login: return b.url()");
        return {};
    }
}

bool confirm_by_enter(const PlatformModule& m, std::istream& in, std::ostream& out) {
    const std::string& p = m.id;
    const fs::path profile = module_profile_dir(m);
    print_banner(out, m, profile);
    out << "Browser will open. Please:\n";
    if (is_platform(p, Platform::bilibili)) out << "1. Login to Bilibili (scan QR code or use SMS)\n";
    if (is_platform(p, Platform::zhihu)) out << "1. Login to Zhihu (scan QR code or use phone)\n";
    if (is_platform(p, Platform::youtube)) out << "1. Sign in to your Google / YouTube account in the browser\n";
    out << "2. After login success, come back and press Enter" << std::endl;
    if (!browser_layer_available()) return print_layer_missing(out, p);

    std::error_code ec;
    const bool exists = (is_platform(p, Platform::zhihu)) ? fs::exists(profile, ec) : browser::profile_has_content(profile);
    if (exists) {
        out << "Profile exists. Delete and create new? [y/N]: " << std::flush;
        std::string answer;
        std::getline(in, answer);
        if (util::to_lower(util::trim(answer)) == "y") {
            fs::remove_all(profile, ec);
            out << "Old profile removed." << std::endl;
        } else if (!is_platform(p, Platform::youtube)) {
            out << "Keeping existing profile." << std::endl;
        }
    }
    if (!is_platform(p, Platform::zhihu)) fs::create_directories(profile, ec);

    browser::BrowserHandle b;
    bool ok = false;
    try {
        b = launch_cli_browser(p);
        open_quietly(b, login_page(p), out);
        out << "Press Enter after you've logged in..." << std::flush;
        std::string line;
        std::getline(in, line);
        out << std::endl;
        ok = module_verify_login(m, b, !is_platform(p, Platform::youtube));
        if (ok) {
            if (is_platform(p, Platform::zhihu))
                out << "Login successful! Profile saved.\nProfile location: " << profile.string() << std::endl;
            else
                out << "Login successful! Profile saved: " << profile.string() << std::endl;
        } else if (is_platform(p, Platform::youtube)) {
            out << "Login verification failed. The profile may still be usable if Google's anti-bot check is "
                   "delaying verification; try again, or test the profile with the media extractor directly."
                << std::endl;
        } else {
            out << "Login verification failed. Please try again." << std::endl;
        }
    } catch (const std::exception& e) {
        out << "ERROR: " << e.what() << std::endl;
        ok = false;
    }
    if (b) {
        try {
            b.quit();
        } catch (...) {
            util::note_ignored_error("login/cli_login: b.quit()");
        }
    }
    return ok;
}

std::string waiting_prefix(int elapsed) {
    std::ostringstream s;
    s << "  [t+" << std::setw(3) << elapsed << "s] ";
    return s.str();
}

bool polling_login(const PlatformModule& m, CliLoginKind kind, std::ostream& out, int wait_seconds) {
    const std::string& p = m.id;
    const fs::path profile = module_profile_dir(m);
    print_banner(out, m, profile);
    out << "Will poll every " << POLL_SECONDS << "s for up to " << wait_seconds << "s." << std::endl;
    if (is_platform(p, Platform::tiktok))
        out << ">>> Browser will open, please sign in to TikTok. Auto-detect when done. <<<" << std::endl;
    else
        out << ">>> 浏览器即将打开，请扫码登录" << scan_name(p) << "，登录成功后脚本会自动检测。<<<" << std::endl;
    if (!browser_layer_available()) return print_layer_missing(out, p);

    std::error_code ec;
    fs::create_directories(profile, ec);
    browser::BrowserHandle b;
    bool logged_in = false;
    try {
        b = launch_cli_browser(p);
        open_quietly(b, login_page(p), out);
        util::pause_for(3);
        const auto platform = platform_from_id(p);
        const KeywordRow row = keyword_row(*platform);
        const std::string passport = util::to_lower(shell::host_authority("weibo.passport"));
        for (int elapsed = 0; elapsed <= wait_seconds && !logged_in; elapsed += POLL_SECONDS) {
            if (kind == CliLoginKind::cookie_polling) {
                std::vector<std::string> hits;
                try {
                    auto cookies = b->cookies(cdp::CookieScope::page);
                    for (const auto& want : polling_cookies(p))
                        for (const auto& c : cookies)
                            if (c.name == want) {
                                hits.push_back(want);
                                break;
                            }
                } catch (const std::exception& e) {
                    out << "  (cookie check error: " << e.what() << ")" << std::endl;
                    hits.clear();
                }
                if (!hits.empty()) {
                    out << "[t+" << elapsed << "s] LOGGED IN  (auth cookies: " << quoted_list(hits) << ")" << std::endl;
                    logged_in = true;
                    break;
                }
                out << waiting_prefix(elapsed) << "no auth cookies yet (url=" << util::utf8_prefix(current_url(b), 60)
                    << ") - waiting..." << std::endl;
            } else {
                std::string html;
                try {
                    html = b->html();
                } catch (...) {
                    util::note_ignored_error("login/cli_login: html = b->html()");
                }
                std::vector<std::string> out_hits, in_hits;
                for (const auto& mk : row.logged_out_markers)
                    if (html.find(mk) != std::string::npos) out_hits.push_back(mk);
                for (const auto& kw : row.logged_in_keywords)
                    if (html.find(kw) != std::string::npos) in_hits.push_back(kw);
                std::string state;
                if (is_platform(p, Platform::weibo)) {
                    const std::string url = current_url(b);
                    const bool on_login_page = util::to_lower(url).find(passport) != std::string::npos;
                    if (!in_hits.empty() && !on_login_page) {
                        out << "[t+" << elapsed << "s] LOGGED IN  (detected: " << quoted_list(in_hits) << ")" << std::endl;
                        logged_in = true;
                        break;
                    }
                    if (!on_login_page && !row.logged_out_markers.empty() && out_hits.empty()) {
                        out << "[t+" << elapsed << "s] LOGGED IN by absence  (not_logged_in markers "
                            << quoted_list(row.logged_out_markers) << " no longer found, url=" << url << ")" << std::endl;
                        logged_in = true;
                        break;
                    }
                    if (on_login_page)
                        state = "on login page (" + url + ")";
                    else if (!out_hits.empty())
                        state = "on login wall (markers " + quoted_list(out_hits) + ")";
                    else
                        state = "ambiguous, url=" + url;
                } else {
                    if (!out_hits.empty()) {
                        state = "on login wall (markers " + quoted_list(out_hits) + ")";
                    } else if (!row.logged_out_markers.empty()) {
                        out << "[t+" << elapsed << "s] LOGGED IN by absence  (login-wall markers "
                            << quoted_list(row.logged_out_markers) << " not found)" << std::endl;
                        logged_in = true;
                        break;
                    } else if (!in_hits.empty()) {
                        out << "[t+" << elapsed << "s] LOGGED IN  (detected: " << quoted_list(in_hits) << ")" << std::endl;
                        logged_in = true;
                        break;
                    } else {
                        state = "ambiguous (no markers fired)";
                    }
                }
                out << "  [t+" << elapsed << "s] " << state << " - waiting..." << std::endl;
            }
            util::pause_for(POLL_SECONDS);
        }
        if (logged_in) {
            out << "Profile saved at: " << profile.string() << std::endl;
        } else if (is_platform(p, Platform::weibo)) {
            out << "Timed out after " << wait_seconds << "s. Profile saved at " << profile.string()
                << "; rerun to retry." << std::endl;
        } else {
            out << "Timed out after " << wait_seconds << "s. Profile saved anyway at " << profile.string()
                << "; rerun to retry." << std::endl;
        }
    } catch (const std::exception& e) {
        out << "ERROR: " << e.what() << std::endl;
    }
    if (b) {
        try {
            b.quit();
        } catch (...) {
            util::note_ignored_error("login/cli_login: b.quit()");
        }
    }
    return logged_in;
}

void print_cctv_note(std::ostream& out) {
    out << "CCTV 是公开内容平台，无需扫码登录。\n"
        << "直接添加栏目地址即可订阅，例如：" << shell::host_url("cctv.video", "/zixun/whgc/index.shtml") << std::endl;
}

}  // namespace

CliLoginKind cli_login_kind(const std::string& platform) {
    if (is_one_of(platform, {Platform::bilibili, Platform::zhihu, Platform::youtube}))
        return CliLoginKind::confirm_by_enter;
    if (is_one_of(platform, {Platform::douyin, Platform::kuaishou})) return CliLoginKind::cookie_polling;
    if (is_one_of(platform, {Platform::weibo, Platform::xiaohongshu, Platform::tiktok}))
        return CliLoginKind::page_marker_polling;
    return CliLoginKind::none;
}

bool run_cli_login(const std::string& platform, std::istream& in, std::ostream& out, int wait_seconds) {
    const CliLoginKind kind = cli_login_kind(platform);
    if (kind == CliLoginKind::none) {
        if (is_platform(platform, Platform::cctv)) print_cctv_note(out);
        return false;
    }
    const PlatformModule& m = platform_module(platform);
    if (kind == CliLoginKind::confirm_by_enter) return confirm_by_enter(m, in, out);
    return polling_login(m, kind, out, wait_seconds);
}

int run_cli_check(const std::string& platform, std::ostream& out) {
    const PlatformModule& m = platform_module(platform);
    auto [ready, message] = module_check_ready(m);
    if (m.verify == VerifyKind::always) {
        out << "Ready: " << (ready ? "True" : "False") << ", Message: " << message << std::endl;
        return ready ? 0 : 1;
    }
    out << "Ready: " << (ready ? "True" : "False") << "\nMessage: " << message << std::endl;
    if (!ready) return 1;
    browser::BrowserHandle b = module_create_browser(m, false, false);  // private: this short-lived tool keeps no pool
    if (!b) {
        out << "Logged in: False" << std::endl;
        return 1;
    }
    const bool ok = module_verify_login(m, b, true);
    out << "Logged in: " << (ok ? "True" : "False") << std::endl;
    try {
        b.quit();
    } catch (...) {
        util::note_ignored_error("login/cli_login: b.quit()");
    }
    return ok ? 0 : 1;
}

int run_login_tool(const std::string& platform, int argc, char** argv) {
    std::string description = is_platform(platform, Platform::cctv) ? "CCTV scraper" : platform_module(platform).display + " login setup";
    CLI::App app{description};
    bool login = false;
    bool check = false;
    app.add_flag("--login", login, "Run the login flow in a visible browser");
    app.add_flag("--check", check, "Check whether the saved login is ready and still valid");
    if (auto code = util::parse_command_line(app, argc, argv)) return *code;
    if (login) {
        if (is_platform(platform, Platform::cctv)) {
            print_cctv_note(std::cout);
            return 0;
        }
        return run_cli_login(platform, std::cin, std::cout) ? 0 : 1;
    }
    if (check) return run_cli_check(platform, std::cout);
    std::cout << app.help() << std::flush;
    return 0;
}

}  // namespace tarnwicket::login
