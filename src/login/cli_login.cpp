/*
 * Runs one platform's login by hand in a visible browser, or checks a saved one. run_login_tool
 * parses the flags and calls run_cli_login or run_cli_check; the former picks, by the row's kind,
 * between a flow that waits for Enter and one that polls cookies or page text. Wording, cookies
 * and login page come from the platform's row, so the flows themselves hold no platform names.
 * Both flows quit their browser after success and failure alike and return a bool, which the tool
 * turns into exit status 0 or 1.
 */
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

// Both the pause between two polls and the step of the t+ counter, so the printed figures run 0,
// 5, 10 and count pauses, not clock time.
constexpr int POLL_SECONDS = 5;

const std::string& rule60() {
    static const std::string r(60, '=');
    return r;
}

// The name in the "please scan" line.
std::string scan_name(const PlatformLogin& row) { return row.cli.scan_name.empty() ? row.id : row.cli.scan_name; }

void print_banner(std::ostream& out, const PlatformModule& m, const fs::path& profile) {
    out << rule60() << "\n" << m.display << " Login Setup\n" << "Profile directory: " << profile.string() << "\n"
        << rule60() << std::endl;
}

// The result is false on every path, so a flow can print the reason and end in one return
// statement.
bool print_layer_missing(std::ostream& out, const PlatformLogin& row) {
    out << "ERROR: " << browser_layer_missing_message() << std::endl;
    if (row.cli.install_hint)
        out << "Install one with your system's package manager (for example: apt install chromium), then run "
            << get_login_command(row) << " again." << std::endl;
    return false;
}

// A launch failure is left to the calling flow: its try block prints the error, and its handle
// stays empty, so there is nothing to quit.
browser::BrowserHandle launch_cli_browser(const PlatformLogin& row) {
    auto opts = browser::launch_options_for(row.cli.site, row.id, false);
    return browser::BrowserHandle(cdp::Browser::launch(opts));
}

// A failed navigation is printed but not passed on; the flow continues with whatever page the
// browser shows.
void open_quietly(const browser::BrowserHandle& b, const std::string& url, std::ostream& out) {
    try {
        b->open(url);
    } catch (const std::exception& e) {
        out << "  (navigation: " << e.what() << ")" << std::endl;
    }
}

// An unreadable URL gives an empty string, so one bad read does not end the polling through the
// outer catch.
std::string current_url(const browser::BrowserHandle& b) {
    try {
        return b.url();
    } catch (...) {
        util::note_ignored_error("login/cli_login: return b.url()");
        return {};
    }
}

// Enter only tells the flow when to look. The result comes from module_verify_login, so pressing
// Enter without having logged in does not by itself count as success.
bool confirm_by_enter(const PlatformLogin& row, const PlatformModule& m, std::istream& in, std::ostream& out) {
    const CliLogin& cli = row.cli;
    const fs::path profile = module_profile_dir(m);
    print_banner(out, m, profile);
    out << "Browser will open. Please:\n";
    if (!cli.step_line.empty()) out << cli.step_line << "\n";
    out << "2. After login success, come back and press Enter" << std::endl;
    // Tested before the delete question, so a machine without a browser layer cannot lose its old
    // profile for nothing.
    if (!browser_layer_available()) return print_layer_missing(out, row);

    std::error_code ec;
    // Rows with bare_profile_directory count any existing directory, even an empty one; the others
    // ask only when the profile has content.
    const bool exists = cli.bare_profile_directory ? fs::exists(profile, ec) : browser::profile_has_content(profile);
    if (exists) {
        out << "Profile exists. Delete and create new? [y/N]: " << std::flush;
        std::string answer;
        std::getline(in, answer);
        // Only y or Y, with or without blanks around it, deletes. "yes", an empty line and the end
        // of input all keep the profile.
        if (util::to_lower(util::trim(answer)) == "y") {
            fs::remove_all(profile, ec);
            out << "Old profile removed." << std::endl;
        } else if (!cli.keep_line.empty()) {
            out << cli.keep_line << std::endl;
        }
    }
    // Bare rows skip this: an empty directory made here would count as an existing profile on the
    // next run and bring up the delete question.
    if (!cli.bare_profile_directory) fs::create_directories(profile, ec);

    // Declared outside the try block so that the quit further down still reaches the browser after
    // an exception.
    browser::BrowserHandle b;
    bool ok = false;
    try {
        b = launch_cli_browser(row);
        open_quietly(b, cli.login_page.url(), out);
        out << "Press Enter after you've logged in..." << std::flush;
        std::string line;
        // The text of the line is ignored, and the end of input counts as Enter because the result
        // of getline is not tested.
        std::getline(in, line);
        out << std::endl;
        // Has to run before the quit below, since it looks at the session in this open browser.
        ok = module_verify_login(m, b, cli.notify_on_failed_verify);
        if (ok)
            out << cli.saved_line << profile.string() << std::endl;
        else
            out << cli.failed_line << std::endl;
    } catch (const std::exception& e) {
        out << "ERROR: " << e.what() << std::endl;
        ok = false;
    }
    // Empty when the launch threw. An error while quitting is noted and leaves the result as it
    // was.
    if (b) {
        try {
            b.quit();
        } catch (...) {
            util::note_ignored_error("login/cli_login: b.quit()");
        }
    }
    return ok;
}

// Pads the number to three places so the lines stay aligned: 5 gives "[t+  5s]" and 120 gives
// "[t+120s]".
std::string waiting_prefix(int elapsed) {
    std::ostringstream s;
    s << "  [t+" << std::setw(3) << elapsed << "s] ";
    return s.str();
}

// Needs no keyboard, hence no input stream. An existing profile is kept without a question, so an
// earlier login can already be found on the first poll.
bool polling_login(const PlatformLogin& row, const PlatformModule& m, std::ostream& out, int wait_seconds) {
    const CliLogin& cli = row.cli;
    const fs::path profile = module_profile_dir(m);
    print_banner(out, m, profile);
    out << "Will poll every " << POLL_SECONDS << "s for up to " << wait_seconds << "s." << std::endl;
    if (!cli.open_line.empty())
        out << cli.open_line << std::endl;
    else
        out << ">>> 浏览器即将打开，请扫码登录" << scan_name(row) << "，登录成功后脚本会自动检测。<<<" << std::endl;
    if (!browser_layer_available()) return print_layer_missing(out, row);

    std::error_code ec;
    fs::create_directories(profile, ec);
    browser::BrowserHandle b;
    bool logged_in = false;
    try {
        b = launch_cli_browser(row);
        open_quietly(b, cli.login_page.url(), out);
        util::pause_for(3);
        const KeywordRow keywords = keyword_row(row);
        // Lower case because it is compared with a lowered URL. A row without a role leaves this
        // empty, and the loop then skips the host test; an empty text would be found in every URL.
        const std::string login_host =
            cli.login_host_role.empty() ? std::string() : util::to_lower(shell::host_authority(cli.login_host_role));
        // The bound is inclusive: 180 seconds give polls at 0, 5, ... 180, which is 37 of them,
        // and a wait of 0 still polls once.
        for (int elapsed = 0; elapsed <= wait_seconds && !logged_in; elapsed += POLL_SECONDS) {
            if (cli.kind == CliLoginKind::cookie_polling) {
                std::vector<std::string> hits;
                try {
                    // Presence of the name is enough here; the cookie's value is not looked at.
                    auto cookies = b->cookies(cdp::CookieScope::page);
                    for (const auto& want : cli.poll_cookies)
                        for (const auto& c : cookies)
                            if (c.name == want) {
                                hits.push_back(want);
                                // Ends the inner search so that a name set twice on the page is
                                // listed once. A single name from poll_cookies is enough for
                                // success.
                                break;
                            }
                } catch (const std::exception& e) {
                    out << "  (cookie check error: " << e.what() << ")" << std::endl;
                    // A failed read counts as no hits, and polling goes on.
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
                for (const auto& mk : keywords.logged_out_markers)
                    if (html.find(mk) != std::string::npos) out_hits.push_back(mk);
                for (const auto& kw : keywords.logged_in_keywords)
                    if (html.find(kw) != std::string::npos) in_hits.push_back(kw);
                std::string state;
                // With a known login host the URL has the first say: while the browser is on that
                // host, no keyword in the page counts as a login.
                if (!login_host.empty()) {
                    const std::string url = current_url(b);
                    const bool on_login_page = util::to_lower(url).find(login_host) != std::string::npos;
                    // Away from the login host a logged-in keyword wins even if a logged-out
                    // marker is also present. The branch without a host does the reverse and lets
                    // such a marker block success.
                    if (!in_hits.empty() && !on_login_page) {
                        out << "[t+" << elapsed << "s] LOGGED IN  (detected: " << quoted_list(in_hits) << ")" << std::endl;
                        logged_in = true;
                        break;
                    }
                    if (!on_login_page && !keywords.logged_out_markers.empty() && out_hits.empty()) {
                        out << "[t+" << elapsed << "s] LOGGED IN by absence  (not_logged_in markers "
                            << quoted_list(keywords.logged_out_markers) << " no longer found, url=" << url << ")" << std::endl;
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
                    } else if (!keywords.logged_out_markers.empty()) {
                        out << "[t+" << elapsed << "s] LOGGED IN by absence  (login-wall markers "
                            << quoted_list(keywords.logged_out_markers) << " not found)" << std::endl;
                        logged_in = true;
                        break;
                    } else if (!in_hits.empty()) {
                        // Reached only by rows that have no logged-out markers at all; for the
                        // others the marker list has already decided.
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
        } else {
            // Nothing is deleted on a time-out, so a rerun starts from the same profile.
            out << "Timed out after " << wait_seconds << "s. " << cli.timeout_line << profile.string()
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

// The URL follows the note directly, so the note's text must bring its own separator.
void print_public_note(std::ostream& out, const PlatformLogin& row) {
    out << row.cli.public_note << row.cli.public_example.url() << std::endl;
}

}  // namespace

CliLoginKind cli_login_kind(const std::string& platform) {
    const PlatformLogin* row = find_login(platform);
    return row ? row->cli.kind : CliLoginKind::none;
}

// An unknown platform and one without a login flow both give false; the second may print its note
// first. Only the Enter flow reads `in`, and only the polling flow uses wait_seconds.
bool run_cli_login(const std::string& platform, std::istream& in, std::ostream& out, int wait_seconds) {
    const PlatformLogin* row = find_login(platform);
    if (!row || row->cli.kind == CliLoginKind::none) {
        if (row && !row->cli.public_note.empty()) print_public_note(out, *row);
        return false;
    }
    const PlatformModule& m = platform_module(platform);
    if (row->cli.kind == CliLoginKind::confirm_by_enter) return confirm_by_enter(*row, m, in, out);
    return polling_login(*row, m, out, wait_seconds);
}

int run_cli_check(const std::string& platform, std::ostream& out) {
    const PlatformModule& m = platform_module(platform);
    auto [ready, message] = module_check_ready(m);
    // For these platforms readiness is the whole answer: no browser is started, and the result
    // goes on one line instead of two.
    if (m.verify == VerifyKind::always) {
        out << "Ready: " << (ready ? "True" : "False") << ", Message: " << message << std::endl;
        return ready ? 0 : 1;
    }
    out << "Ready: " << (ready ? "True" : "False") << "\nMessage: " << message << std::endl;
    if (!ready) return 1;
    browser::BrowserHandle b = module_create_browser(m, false, false);  // private: this short-lived tool keeps no pool
    // An empty handle from the factory is reported as not logged in, since there is no session to
    // verify.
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

// Expects a known platform id, which each tool's main passes as a fixed text.
int run_login_tool(const std::string& platform, int argc, char** argv) {
    const PlatformLogin& row = login_of(platform);
    const std::string description =
        row.cli.tool_description.empty() ? platform_module(platform).display + " login setup" : row.cli.tool_description;
    CLI::App app{description};
    bool login = false;
    bool check = false;
    app.add_flag("--login", login, "Run the login flow in a visible browser");
    app.add_flag("--check", check, "Check whether the saved login is ready and still valid");
    // A value means that parsing has already settled the run, and it becomes the exit status as it
    // stands.
    if (auto code = util::parse_command_line(app, argc, argv)) return *code;
    if (login) {
        // Having nothing to log in to is a success here and exits with 0, whereas run_cli_login
        // would give false for a row of kind none. With both flags given, --login wins.
        if (!row.cli.public_note.empty()) {
            print_public_note(std::cout, row);
            return 0;
        }
        return run_cli_login(platform, std::cin, std::cout) ? 0 : 1;
    }
    if (check) return run_cli_check(platform, std::cout);
    std::cout << app.help() << std::flush;
    return 0;
}

}  // namespace tarnwicket::login
