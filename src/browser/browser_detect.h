#pragma once
// Which installed Chromium-family browsers the user can choose from. Only Chromium-family browsers are
// listed because only those speak the DevTools Protocol. Each system's candidate table is plain data,
// so the tables of the systems we do not run on can be checked as data.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::browser {

enum class HostSystem { windows, macos, other };

struct DetectedBrowser {
    std::string name;  // Chrome, Edge, Brave or Chromium
    std::string path;  // absolute path of the executable
    bool operator==(const DetectedBrowser&) const = default;
};

// The system this build runs on.
HostSystem current_host_system();

// The candidates in probing order. `env` reads an environment variable (nothing when unset); `home` is the
// user's home folder (Windows: the profile folder), used by the Windows local-app-data default and the
// macOS per-user Applications folder. Windows paths are joined with backslashes.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::vector<DetectedBrowser> chromium_candidates(HostSystem system, const EnvLookup& env, const std::string& home);

// Keeps the candidates whose file exists, each path text reported once, in candidate order.
std::vector<DetectedBrowser> filter_existing(const std::vector<DetectedBrowser>& candidates,
                                             const std::function<bool(const std::string&)>& exists);

// Probes this system's table against the file system.
std::vector<DetectedBrowser> detect_chromium_browsers();

nlohmann::ordered_json to_json(const std::vector<DetectedBrowser>& browsers);

}  // namespace tarnwicket::browser
