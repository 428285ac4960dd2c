#pragma once
// What the login floor knows of one platform, as plain data: its authentication cookies, the page
// check's table row, its login command, its browser module's settings, its QR-code login pages and
// its by-hand login tool. Each platform's descriptor (platforms/<id>/descriptor.cpp) fills one; the
// assembly gathers them in the platforms' order into a login registry, which the login floor finds
// bound to the thread it works on. Nothing in this floor names a platform itself.
//
// Addresses and host names are kept as host roles and resolved through the host table when they are
// used, so a test that maps a role to a loopback server sees that server everywhere.
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "browser/launch_options.h"

namespace tarnwicket::login {

// A text to look for, or the name (host:port) of a host role. host:port rather than the bare name,
// so that loopback servers standing in for several hosts of one platform (all 127.0.0.1) stay apart.
// A plain text converts on its own, so the rows list texts as they are and hosts as Marker::host(role).
struct Marker {
    Marker(const char* text) : text(text) {}
    Marker(std::string text) : text(std::move(text)) {}
    static Marker host(std::string role) {
        Marker m("");
        m.host_role = std::move(role);
        return m;
    }
    std::string resolve() const;  // the text, or the role's host name from the host table

    std::string text;
    std::string host_role;  // not empty: the marker is this host's name
};
std::vector<std::string> resolve_all(const std::vector<Marker>& markers);

// A page of a platform's site: a host role and a path.
struct SitePage {
    std::string host_role;  // empty: no such page
    std::string path = "/";
    bool empty() const { return host_role.empty(); }
    std::string url() const;  // empty when there is no such page
};

enum class VerifyKind {
    page_check,  // the checker's page check on the platform's check page
    navigation,  // open the check page; a sign-in address in the final URL means logged out
    always,      // public content: always logged in
};

// A platform's browser module: how its profile is kept, whether it is ready, how its browser is made
// and how a login is verified.
struct PlatformModule {
    std::string id;       // the platform's, filled by the registry
    std::string display;  // as log lines name it; the platform's display name, filled by the registry
    bool migrates = false;               // the accessor runs the brackfen migration first
    bool profile_needs_content = false;  // readiness: "exists and not empty" rather than "exists"
    bool gated = false;                  // readiness asks the login gate
    bool poolable = false;               // the factory honours use_pool
    VerifyKind verify = VerifyKind::page_check;
    std::string failure_line;  // logged with the checker's detail / the URL
    std::string relogin_line;  // followed by the login command
    std::string ready_note;    // always-logged-in modules: the readiness message
    browser::LaunchSite site = browser::LaunchSite::platform_factory;
    std::string navigation_path;                      // navigation verification: the check page's path
    std::vector<std::string> navigation_url_markers;  // lower-case URL substrings meaning "logged out"
    std::vector<std::string> navigation_host_roles;   // hosts whose name in the URL means "logged out"
    std::string web_role;
};

// The module of a platform whose fetch needs a login: a migrated profile, readiness through the login
// gate, a pooled browser, verification by the page check.
PlatformModule gated_module(std::string web_role, std::string failure_line, std::string relogin_line,
                            browser::LaunchSite site = browser::LaunchSite::platform_factory);

// The module of a platform fetched without a login whose profile serves for cookies: verified by where
// its check page (`path` on `web_role`) leads, never pooled, ready once its profile holds anything.
PlatformModule navigation_module(std::string web_role, std::string path, std::string failure_line,
                                 std::vector<std::string> url_markers, std::vector<std::string> host_roles = {});

// The pages of a QR-code login and of deep verification. Locators starting "css:" are CSS selectors,
// anything else a text searched in the page.
struct LoginPages {
    SitePage login_page;
    std::vector<std::string> marker_cookies;
    SitePage private_page;  // only a logged-in user sees it
    std::vector<std::string> logged_out_elements;
    std::vector<std::string> logged_in_elements;
    std::vector<std::string> diag_candidates;  // what a diagnosis reports as found or not
};

enum class CliLoginKind { confirm_by_enter, cookie_polling, page_marker_polling, none };

// The by-hand login tool of the platform (tarnwicket-login-<id>).
struct CliLogin {
    CliLoginKind kind = CliLoginKind::none;
    SitePage login_page;
    browser::LaunchSite site = browser::LaunchSite::cli_login;
    bool install_hint = false;  // a missing browser is followed by how to install one
    // Confirmed by Enter.
    std::string step_line;                // the first of the user's steps; empty: none printed
    bool bare_profile_directory = false;  // an existing directory counts as a profile, none is made beforehand
    std::string keep_line = "Keeping existing profile.";  // empty: nothing said when the profile is kept
    bool notify_on_failed_verify = true;
    std::string saved_line = "Login successful! Profile saved: ";  // followed by the profile directory
    std::string failed_line = "Login verification failed. Please try again.";
    // Polling.
    std::vector<std::string> poll_cookies;  // cookie polling: any of these means logged in
    std::string scan_name;                  // the name in the "please scan" line; empty: the id
    std::string open_line;                  // replaces the "please scan" line
    std::string login_host_role;  // marker polling: an address on this host is the login page, judged apart
    std::string timeout_line = "Profile saved anyway at ";  // after "Timed out after Ns. "
    // No login.
    std::string public_note;  // printed instead of a login; followed by public_example's address
    SitePage public_example;
    std::string tool_description;  // the tool's title; empty: "<display name> login setup"
};

struct PlatformLogin {
    std::string id;              // filled by the platforms registry from the descriptor
    std::string display_name;    // likewise
    bool needs_login = false;    // likewise: the fetch refuses to list anything without a login (gated)
    std::vector<std::string> auth_cookies;  // only a logged-in profile holds them, in order; empty: no login
    // The page check.
    SitePage check_page;
    std::vector<Marker> signin_url_markers;  // compared case-insensitively with a URL
    std::vector<std::string> logged_in_keywords;  // compared case-sensitively with the HTML
    std::vector<Marker> logged_out_markers;  // compared case-sensitively with the HTML
    // Sign-in hosts that mean a login page wherever a deep verification lands on them (an account
    // service that signs in to more than this platform).
    std::vector<std::string> shared_signin_hosts;
    std::string no_login_note;  // said instead of a login command; empty: "tarnwicket-login-<id> --login"
    std::optional<PlatformModule> module;  // no browser module: nothing
    std::optional<LoginPages> pages;       // no QR-code login: nothing
    CliLogin cli;
};

// The platforms' login rows, in the platforms' order.
class LoginRegistry {
public:
    // Fills each module's id and display name from its row.
    explicit LoginRegistry(std::vector<PlatformLogin> rows);
    const std::vector<PlatformLogin>& rows() const { return rows_; }
    // Nothing for a text that is no platform id (compared exactly: ids are lower case).
    const PlatformLogin* find(std::string_view id) const;

private:
    std::vector<PlatformLogin> rows_;
};

// The registry bound to the calling thread (util/context.h), else the process's own.
const LoginRegistry& current_login_registry();
// The process's registry. The assembly (app/core.cpp) defines it: only it knows the platforms.
const LoginRegistry& process_login_registry();

// Lookups in the current registry.
const std::vector<PlatformLogin>& login_rows();
const PlatformLogin* find_login(std::string_view id);
// Throws std::invalid_argument "Unsupported platform: <id>" for a text that is no platform id.
const PlatformLogin& login_of(std::string_view id);

}  // namespace tarnwicket::login
