// tarnwicket-login-xiaohongshu: set up (--login) or check (--check) the xiaohongshu login by hand.
#include "login/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::login::run_login_tool("xiaohongshu", argc, argv); }
