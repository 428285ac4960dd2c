// tarnwicket-login-xiaohongshu: set up (--login) or check (--check) the xiaohongshu login by hand.
#include "scrapers/cli_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::run_login_tool("xiaohongshu", argc, argv); }
