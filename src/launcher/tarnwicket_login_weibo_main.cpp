// tarnwicket-login-weibo: set up (--login) or check (--check) the weibo login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("weibo", argc, argv); }
