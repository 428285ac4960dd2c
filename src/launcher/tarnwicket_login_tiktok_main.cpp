// tarnwicket-login-tiktok: set up (--login) or check (--check) the tiktok login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("tiktok", argc, argv); }
