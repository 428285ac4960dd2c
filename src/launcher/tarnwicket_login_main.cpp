// tarnwicket-login: QR-code login for one or more platforms in a visible browser.
#include "scrapers/interactive_login.h"

int main(int argc, char** argv) { return tarnwicket::scrapers::login_tool_main(argc, argv); }
