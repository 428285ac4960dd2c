#pragma once
// The start-up and shutdown hooks that bring the other subsystems up and down in a fixed order.
namespace tarnwicket::app {

// Runs on the server thread before the port opens: browser hygiene, keep-awake, cloud reconcile,
// scheduler. Each step's failure is logged and start-up goes on.
void on_startup();
// Runs when the server stops gracefully: scheduler, keep-awake, browsers.
void on_shutdown();

}  // namespace tarnwicket::app
