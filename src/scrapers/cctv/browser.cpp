/*
 * Ties the cctv platform to the shared readiness check and command-line login; the login's result
 * is dropped here.
 */
#include "scrapers/cctv/browser.h"

#include <iostream>

#include "scrapers/cli_login.h"
#include "scrapers/platform_browser.h"

namespace tarnwicket::scrapers::cctv {

std::pair<bool, std::string> check_cctv_ready() { return module_check_ready(platform_module("cctv")); }

void do_cctv_login() { run_cli_login("cctv", std::cin, std::cout); }

}  // namespace tarnwicket::scrapers::cctv
