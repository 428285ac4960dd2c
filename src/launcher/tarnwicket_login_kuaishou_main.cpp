// tarnwicket-login-kuaishou: set up (--login) or check (--check) the kuaishou login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("kuaishou", argc, argv); }
