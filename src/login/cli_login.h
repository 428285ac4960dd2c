#pragma once
// The by-hand login tools, one per platform (tarnwicket-login-<platform> --login | --check): a visible
// browser on the platform's profile where the user logs in, finished by Enter or detected by polling
// the page's cookies or markers.
#include <iosfwd>
#include <string>

#include "login/platform_login.h"

namespace tarnwicket::login {

// The row's kind of flow; none for a text that is no platform id.
CliLoginKind cli_login_kind(const std::string& platform);

// The platform's login flow. `in` answers the questions and the Enter prompt; everything is printed to
// `out`. Returns true when the flow saw the login (a time-out or refusal gives false).
bool run_cli_login(const std::string& platform, std::istream& in, std::ostream& out, int wait_seconds = 180);

// --check: the readiness check, and when ready a browser from the factory and its verification.
// Returns the process exit status (0 when logged in, or when ready for a platform without a login).
int run_cli_check(const std::string& platform, std::ostream& out);

// The whole tool: parses --login / --check (usage without either) and runs it.
int run_login_tool(const std::string& platform, int argc, char** argv);

}  // namespace tarnwicket::login
