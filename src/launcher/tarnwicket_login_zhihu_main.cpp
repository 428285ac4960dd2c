// tarnwicket-login-zhihu: set up (--login) or check (--check) the zhihu login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("zhihu", argc, argv); }
