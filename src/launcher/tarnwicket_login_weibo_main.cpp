// tarnwicket-login-weibo: set up (--login) or check (--check) the weibo login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("weibo", argc, argv); }
