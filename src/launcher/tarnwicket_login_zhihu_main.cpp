// tarnwicket-login-zhihu: set up (--login) or check (--check) the zhihu login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("zhihu", argc, argv); }
