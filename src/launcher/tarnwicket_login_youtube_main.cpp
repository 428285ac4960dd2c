// tarnwicket-login-youtube: set up (--login) or check (--check) the youtube login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("youtube", argc, argv); }
