// tarnwicket-login-douyin: set up (--login) or check (--check) the douyin login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("douyin", argc, argv); }
