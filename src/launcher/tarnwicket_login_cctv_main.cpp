// tarnwicket-login-cctv: set up (--login) or check (--check) the cctv login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("cctv", argc, argv); }
