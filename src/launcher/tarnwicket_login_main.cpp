// tarnwicket-login: QR-code login for one or more platforms in a visible browser.
#include "login/interactive_login.h"

int main(int argc, char** argv) { return tarnwicket::login::login_tool_main(argc, argv); }
