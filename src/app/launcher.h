#pragma once
#include <string>

// The two entries: the launcher (single instance, server thread, UI, tray) and the server on its own.
namespace tarnwicket::app {

// Both take no arguments but --help and --version; anything else is refused with status 2.
int launcher_main(int argc, char** argv);
int server_main(int argc, char** argv);

// Opens the user's default web browser on the local UI; a failure is logged and ignored.
void open_ui();
// Opens an address in the user's default web browser; throws when the opener cannot be started.
void open_in_browser(const std::string& url);

}  // namespace tarnwicket::app
