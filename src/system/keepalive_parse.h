#pragma once
// Reading the outputs of the power commands of each system. Plain text in, plain answers out, so every
// system's parsing is checked on any machine against recorded outputs.
#include <functional>
#include <string>
#include <string_view>

#include "system/keepalive.h"

namespace tarnwicket::system {

// The Windows lid-switch action setting and the power-buttons-and-lid subgroup that holds it.
inline constexpr const char* WINDOWS_LID_SETTING_GUID = "5ca83367-6e45-459f-a27b-476b1d01c936";
inline constexpr const char* WINDOWS_LID_SUBGROUP_GUID = "4f971e89-eebd-4455-a8de-9e59040e7347";
// Evidence taken from command output is cut to this many characters.
inline constexpr size_t EVIDENCE_MAX_CHARS = 2000;

// logind.conf: the HandleLidSwitch value (ignore reads do_nothing); systemd's default suspend when the
// key is not set.
std::string lid_action_from_logind_conf(std::string_view text);

// `powercfg /Q SCHEME_CURRENT <subgroup>`: no_lid when the lid setting is not listed, else the current AC
// index mapped to do_nothing, sleep, hibernate or shutdown; unknown when it cannot be read.
std::string lid_action_from_powercfg_query(std::string_view output);

// `powercfg /a`: whether S0 (Modern Standby) is among the available sleep states.
bool modern_standby_from_powercfg_available(std::string_view output);

// `powercfg /requests` output (standard output then error output) asks for an elevated prompt.
bool powercfg_needs_elevation(std::string_view output);

// `powercfg /requests`: whether a SYSTEM or AWAYMODE section lists a requester.
bool powercfg_requests_block_sleep(std::string_view output);

// The power source for a GetSystemPowerStatus line status (-1: the call failed).
std::string power_source_text(int ac_line_status);

// The evidence for Windows from `powercfg /requests` output: the OS listing when readable, otherwise the
// process's own state and how to look with rights. `ac_line_status` is asked only in the second case.
KeepaliveEvidence windows_evidence(std::string_view output, bool active, const std::function<int()>& ac_line_status,
                                   const std::string& exe_name);

// `pmset -g assertions`: an idle-sleep or system-sleep assertion is held.
KeepaliveEvidence macos_evidence(std::string_view output);

// `systemd-inhibit --list` (standard output then error output): our own inhibitor is listed.
KeepaliveEvidence linux_evidence(std::string_view output);

// `system_profiler SPDisplaysDataType -json`: displays that are not built in. Throws on malformed JSON.
int count_external_displays(std::string_view json_text);

// Command output as evidence: blanks around removed, at most EVIDENCE_MAX_CHARS characters.
std::string evidence_text(std::string_view output);

}  // namespace tarnwicket::system
