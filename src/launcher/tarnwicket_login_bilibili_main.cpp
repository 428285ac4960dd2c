// tarnwicket-login-bilibili: set up (--login) or check (--check) the bilibili login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("bilibili", argc, argv); }
