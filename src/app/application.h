#pragma once
// Builds the HTTP application: database, API routes, cross-origin and request-origin rules, the web UI
// with its fallback route, and the error answers every failure gets.
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <optional>

namespace tarnwicket::app {

// The UI directory, if one qualifies (a candidate that exists and holds index.html).
std::optional<std::filesystem::path> locate_ui_dir();

// Initialises the database and returns a server with every route registered (not yet listening).
std::unique_ptr<httplib::Server> build_application();

// Adds the rotating server log (once per process) and logs where it goes.
void setup_server_file_logging();

}  // namespace tarnwicket::app
