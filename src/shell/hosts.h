#pragma once
// Every outside host the client talks to, by role. TARNWICKET_HOST_MAP (a JSON object of role ->
// origin) replaces any of them, which is how tests point the client at servers on loopback.
#include <string>
#include <vector>

namespace tarnwicket::shell {

// The cloud service's production origin, a constant of the build (settings' PRODUCTION_CLOUD_ENDPOINT
// is this same value).
inline constexpr const char* CLOUD_PRODUCTION_ORIGIN = "https://api.tarnwicket.com";

struct HostRole {
    const char* id;
    const char* origin;   // scheme://host[:port], no trailing slash
    const char* purpose;
    // Roles that stand for a family of hosts (CDNs, a site's domain) also carry the host-name
    // patterns a URL's host is matched against, comma-separated; null means "the origin's host name".
    const char* patterns = nullptr;
};

// The built-in table, in the order docs/hosts.md lists it.
const std::vector<HostRole>& host_roles();

// The origin of a role after TARNWICKET_HOST_MAP. Throws ConfigError for a role not in the table, and
// while TARNWICKET_HOST_MAP is malformed (so that a broken test map never lets a call reach the real
// host). The other lookups below fail the same way.
std::string host(const std::string& role);
// host(role) + path.
std::string host_url(const std::string& role, const std::string& path);
// The host name of host(role): lower case, without scheme and port ("www.bilibili.com").
std::string host_name(const std::string& role);
// host[:port] of host(role), as it appears in a URL ("127.0.0.1:5123" for a mapped local server).
std::string host_authority(const std::string& role);
// The role's registrable domain: its host name without the first label ("bilibili.com" for
// www.bilibili.com); a name of two labels, an IP address or localhost is returned whole.
std::string host_domain(const std::string& role);
// The host-name patterns of a role (substrings a URL's lower-case host is tested for): the built-in
// list, or, when the role is mapped, the mapped origin's host name alone.
std::vector<std::string> host_patterns(const std::string& role);

// Reads and checks TARNWICKET_HOST_MAP; throws ConfigError naming the fault. Called at start-up and
// again whenever the variable changed (tests set it per case).
void load_host_map();

// The role whose origin (built-in or mapped) has this host name, if any (address recognition works on
// host names, and tests' local servers stand in for them). Given "host:port", the port must match
// too, so several roles mapped to local servers on different ports are told apart. Where several
// roles share a host, the first in table order wins. Empty when none matches.
std::string role_for_host(const std::string& hostname);

}  // namespace tarnwicket::shell
