// tarnwicket-login-youtube: set up (--login) or check (--check) the youtube login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("youtube", argc, argv); }
