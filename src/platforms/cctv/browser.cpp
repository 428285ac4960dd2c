/*
 * Forwards the readiness check and the command-line login to the shared login code under the key
 * "cctv".
 */
#include "platforms/cctv/browser.h"

#include <iostream>

#include "login/cli_login.h"
#include "login/platform_browser.h"

namespace tarnwicket::platforms::cctv {

std::pair<bool, std::string> check_cctv_ready() { return login::module_check_ready(login::platform_module("cctv")); }

void do_cctv_login() { login::run_cli_login("cctv", std::cin, std::cout); }

}  // namespace tarnwicket::platforms::cctv
