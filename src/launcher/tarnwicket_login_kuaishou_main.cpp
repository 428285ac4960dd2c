// tarnwicket-login-kuaishou: set up (--login) or check (--check) the kuaishou login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("kuaishou", argc, argv); }
