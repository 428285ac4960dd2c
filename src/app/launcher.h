#pragma once
// The two entries: the launcher (single instance, server thread, UI, tray) and the server on its own.
namespace tarnwicket::app {

int launcher_main();
int server_main();

// Opens the user's default web browser on the local UI; a failure is logged and ignored.
void open_ui();

}  // namespace tarnwicket::app
