#pragma once
// Builds the HTTP application: database, API routes, cross-origin and request-origin rules, the web UI
// with its fallback route, and the error answers every failure gets.
#include <filesystem>
#include <optional>

#include "net/http_server.h"

namespace tarnwicket::app {

// The UI directory, if one qualifies (a candidate that exists and holds index.html).
std::optional<std::filesystem::path> locate_ui_dir();

// The application as the HTTP server calls it: every request, and the answers the server gives on its
// own (malformed or oversized requests), in the same JSON form.
struct HttpApplication {
    net::HttpHandler handler;
    net::HttpErrorAnswer error_answer;
};

class Core;

// Initialises the core's database and returns the application with every route registered; each
// request is answered under the core's state (bound to the thread that answers it).
HttpApplication build_application(Core& core);

// Adds the rotating server log (once per process) and logs where it goes.
void setup_server_file_logging();

}  // namespace tarnwicket::app
