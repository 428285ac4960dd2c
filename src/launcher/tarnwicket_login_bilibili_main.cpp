// tarnwicket-login-bilibili: set up (--login) or check (--check) the bilibili login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("bilibili", argc, argv); }
