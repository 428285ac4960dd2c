// tarnwicket-login-tiktok: set up (--login) or check (--check) the tiktok login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("tiktok", argc, argv); }
