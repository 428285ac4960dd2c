#pragma once
// Starting the client when the user logs in, with each system's per-user mechanism (no administrator
// rights): the registry's Run value on Windows, a launch agent on macOS, an XDG autostart entry on Linux.
// Nothing is stored elsewhere: whether it is on is read back from the system every time.
#include <filesystem>
#include <string>

namespace tarnwicket::system::autostart {

// The product's application identifier (the launch agent's label and file name).
inline constexpr const char* APP_ID = "org.tarnwicket.client";

struct Outcome {
    bool ok = false;
    std::string message;
};

struct Status {
    std::string platform;    // windows, darwin, linux or another system's name
    bool enabled = false;    // is_enabled
    std::string executable;  // the command that starts the client
};

// Each system's own unit. Failures come back as (false, message); nothing is thrown.
Outcome enable();
Outcome disable();
bool is_enabled();
Status status();

// The launcher (the program the user starts), by its full path.
std::filesystem::path launcher_path();

// The launcher's path, in double quotes when it contains blanks.
std::string launch_command(const std::string& exe);
// The Run value: the path always in double quotes.
std::string run_value(const std::string& exe);
// The Exec= value: the path as one argument, quoted and escaped as desktop entries require.
std::string desktop_exec_value(const std::string& exe);
// The whole XDG autostart entry.
std::string desktop_entry(const std::string& exe);
// The whole launch-agent property list.
std::string launch_agent_plist(const std::string& exe);

// $XDG_CONFIG_HOME/autostart/tarnwicket.desktop, ~/.config when the variable is unset or not absolute.
std::filesystem::path xdg_autostart_entry();
// ~/Library/LaunchAgents/<APP_ID>.plist
std::filesystem::path launch_agent_file();

// The answer of every operation on a system without a mechanism.
Outcome unsupported(const std::string& system_name);

}  // namespace tarnwicket::system::autostart
