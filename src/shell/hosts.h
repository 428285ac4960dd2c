#pragma once
// Every outside host the client talks to, by role. TARNWICKET_HOST_MAP (a JSON object of role ->
// origin) replaces any of them, which is how tests point the client at servers on loopback.
#include <string>
#include <vector>

namespace tarnwicket::shell {

struct HostRole {
    const char* id;
    const char* origin;   // scheme://host[:port], no trailing slash
    const char* purpose;
};

// The built-in table, in the order docs/hosts.md lists it.
const std::vector<HostRole>& host_roles();

// The origin of a role after TARNWICKET_HOST_MAP; throws std::out_of_range for an unknown role.
std::string host(const std::string& role);
// host(role) + path.
std::string host_url(const std::string& role, const std::string& path);

// Reads and checks TARNWICKET_HOST_MAP; throws ConfigError naming the fault. Called at start-up and
// again whenever the variable changed (tests set it per case).
void load_host_map();

// The role whose origin (built-in or mapped) has this host name, if any (address recognition works on
// host names, and tests' local servers stand in for them).
std::string role_for_host(const std::string& hostname);

}  // namespace tarnwicket::shell
