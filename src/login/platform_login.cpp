/*
 * Builds and looks up the platforms' login settings. gated_module and navigation_module fill a
 * PlatformModule with preset choices; LoginRegistry takes the rows, stamps each module with its
 * row's id and display name, and answers lookups. The free lookup functions go through
 * current_login_registry, so their answer depends on the calling thread. Host roles become
 * addresses only when resolve or url is called.
 */
#include "login/platform_login.h"

#include <stdexcept>

#include "shell/hosts.h"
#include "util/context.h"

namespace tarnwicket::login {

std::string Marker::resolve() const { return host_role.empty() ? text : shell::host_authority(host_role); }

std::vector<std::string> resolve_all(const std::vector<Marker>& markers) {
    std::vector<std::string> out;
    out.reserve(markers.size());
    for (const auto& m : markers) out.push_back(m.resolve());
    return out;
}

std::string SitePage::url() const { return host_role.empty() ? std::string() : shell::host_url(host_role, path); }

PlatformModule gated_module(std::string web_role, std::string failure_line, std::string relogin_line,
                            browser::LaunchSite site) {
    PlatformModule m;
    m.migrates = true;
    m.gated = true;
    m.poolable = true;
    m.verify = VerifyKind::page_check;
    m.failure_line = std::move(failure_line);
    m.relogin_line = std::move(relogin_line);
    m.site = site;
    m.web_role = std::move(web_role);
    return m;
}

// The gated, poolable and migrates settings keep their false defaults. relogin_line ends in a
// space because the login command is appended to it.
PlatformModule navigation_module(std::string web_role, std::string path, std::string failure_line,
                                 std::vector<std::string> url_markers, std::vector<std::string> host_roles) {
    PlatformModule m;
    m.profile_needs_content = true;
    m.verify = VerifyKind::navigation;
    m.failure_line = std::move(failure_line);
    m.relogin_line = "Please re-login: ";
    m.navigation_path = std::move(path);
    m.navigation_url_markers = std::move(url_markers);
    m.navigation_host_roles = std::move(host_roles);
    m.web_role = std::move(web_role);
    return m;
}

LoginRegistry::LoginRegistry(std::vector<PlatformLogin> rows) : rows_(std::move(rows)) {
    for (auto& r : rows_) {
        if (!r.module) continue;
        r.module->id = r.id;
        r.module->display = r.display_name;
    }
}

// The pointer leads into rows_, so it is good only as long as this registry lives. If two rows
// share an id, the first wins.
const PlatformLogin* LoginRegistry::find(std::string_view id) const {
    for (const auto& r : rows_)
        if (r.id == id) return &r;
    return nullptr;
}

const LoginRegistry& current_login_registry() {
    if (const LoginRegistry* bound = util::bound_to_thread<const LoginRegistry>()) return *bound;
    return process_login_registry();
}

const std::vector<PlatformLogin>& login_rows() { return current_login_registry().rows(); }

const PlatformLogin* find_login(std::string_view id) { return current_login_registry().find(id); }

// For callers that cannot go on without a row; find_login returns nullptr instead.
const PlatformLogin& login_of(std::string_view id) {
    if (const PlatformLogin* row = find_login(id)) return *row;
    throw std::invalid_argument("Unsupported platform: " + std::string(id));
}

}  // namespace tarnwicket::login
