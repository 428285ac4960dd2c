#pragma once
// Bringing browser management up and down with the server.
namespace tarnwicket::browser {

// Once per process: starts the sweep of leftover browsers on a background thread named
// "zombie-cleanup" and registers the exit hook (quit the pooled browsers, then kill what is left).
// Later calls do nothing.
void init();

// The graceful shutdown step: a clean quit of the pooled browsers, then the shutdown kill. Returns the
// number of processes killed. Errors are swallowed.
int shutdown_browsers();

}  // namespace tarnwicket::browser
