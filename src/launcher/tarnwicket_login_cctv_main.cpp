// tarnwicket-login-cctv: set up (--login) or check (--check) the cctv login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("cctv", argc, argv); }
