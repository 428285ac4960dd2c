// tarnwicket-login-douyin: set up (--login) or check (--check) the douyin login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("douyin", argc, argv); }
