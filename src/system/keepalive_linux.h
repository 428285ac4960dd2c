#pragma once
// Linux keep-awake: a systemd-inhibit child blocking idle and sleep, the lid policy from logind.conf.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "system/keepalive.h"

namespace tarnwicket::system {

inline constexpr const char* LOGIND_CONF = "/etc/systemd/logind.conf";

// The helper's command line; the block is held as long as it runs.
std::vector<std::string> linux_inhibit_command();

// The lid action from a logind.conf file: unknown when it is missing or unreadable.
std::string linux_lid_action(const std::filesystem::path& logind_conf);

// The Linux backend, reading the lid policy from `logind_conf`.
std::unique_ptr<KeepaliveBackend> make_linux_keepalive_backend(std::filesystem::path logind_conf = LOGIND_CONF);

}  // namespace tarnwicket::system
