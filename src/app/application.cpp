/*
 * Puts the HTTP application together and decides how each request is answered. build_application
 * prepares logging, the database and the media hooks, then returns a handler that holds the router
 * and the UI directory. For a request the handler first runs before_routes, which may refuse it,
 * answer a preflight or serve a UI file; what is left goes through the JSON depth check to the
 * router. Errors end as JSON with a `detail` field.
 */
#include "app/application.h"

#include <fstream>
#include <mutex>

#include "api/health_api.h"
#include "api/router.h"
#include "app/core.h"
#include "app/media_hooks.h"
#include "app/routes.h"
#include "app/static_files.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "store/db.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::app {

namespace fs = std::filesystem;
using api::ojson;

namespace {

// The logger is fetched on the first call and kept; later calls return copies of the same handle.
shell::Logger log() {
    static auto l = shell::get_logger("tarnwicket");
    return l;
}

const char* DEV_ORIGINS[] = {"http://localhost:5173", "http://127.0.0.1:5173"};

// Compares the whole text exactly, so another port, a trailing slash or upper case does not match.
bool is_dev_origin(const std::string& o) {
    for (const char* d : DEV_ORIGINS)
        if (o == d) return true;
    return false;
}

// The Host values under which the server is its own: loopback names and the configured HOST, with the port.
bool host_allowed(const std::string& host_header) {
    if (host_header.empty()) return true;  // HTTP/1.0 clients; browsers always send Host
    const auto& cfg = shell::config();
    std::string port = std::to_string(cfg.PORT);
    // Host names ignore case, so both sides are lowered before comparing. With PORT 8000,
    // "LocalHost:8000" passes and a bare "localhost" does not.
    std::string h = util::to_lower(host_header);
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                    util::to_lower(cfg.HOST)}) {
        if (h == name + ":" + port) return true;
        // Clients leave the default port out of Host, so on port 80 the bare name counts too.
        if (cfg.PORT == 80 && h == name) return true;
    }
    return false;
}

bool own_origin(const std::string& origin) {
    const auto& cfg = shell::config();
    std::string port = std::to_string(cfg.PORT);
    std::string o = util::to_lower(origin);
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                    util::to_lower(cfg.HOST)})
        if (o == "http://" + name + ":" + port) return true;
    return false;
}

// The text for `detail` when an error has no body of its own. A status not listed gives "Error",
// so a newly used one needs a case here to be named.
const char* reason(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Request Entity Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 422: return "Unprocessable Entity";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

void not_found(httplib::Response& res) { api::write_json(res, 404, ojson{{"detail", "Not Found"}}); }

}  // namespace

// Finds the directory of the built web UI, or nothing when there is none to serve. The environment
// variable is tried before the packaged locations; an unpackaged run without it looks nowhere.
std::optional<fs::path> locate_ui_dir() {
    std::string given = util::trim(shell::env_value("TARNWICKET_FRONTEND_DIST").value_or(""));
    if (!shell::is_packaged() && given.empty()) return std::nullopt;
    std::vector<fs::path> candidates;
    if (!given.empty()) candidates.emplace_back(given);
    if (shell::is_packaged()) {
        candidates.push_back(shell::resource_dir() / "frontend_dist");
        candidates.push_back(shell::resource_dir() / "frontend" / "dist");
    }
    for (const auto& c : candidates) {
        std::error_code ec;
        // A directory counts only with an index.html, which before_routes falls back on. The
        // error_code overloads make an unreadable candidate fail the test instead of throwing.
        if (fs::is_directory(c, ec) && fs::is_regular_file(c / "index.html", ec)) return fs::canonical(c, ec);
    }
    return std::nullopt;
}

// Runs once per process, however many applications are built. A standard exception is caught
// inside, so call_once counts the attempt as done and does not repeat it; the server then runs on
// without the file.
void setup_server_file_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            fs::path file = shell::log_root() / "tarnwicket.log";
            shell::add_rotating_output(file, 2097152, 3);
            log()->info("file logging -> {}", file.string());
        } catch (const std::exception& e) {
            log()->warn("file logging setup failed (non-fatal): {}", e.what());
        }
    });
}

namespace {

// The Host and Origin rules, cross-origin answers for the development UI and the web UI's files.
// True when the request has been answered.
bool before_routes(const std::optional<fs::path>& ui, const httplib::Request& req, httplib::Response& res) {
    // The server has no authentication, so a page on any site could aim requests at it: only
    // requests addressed to this server by name, and state changes from its own pages, pass.
    if (!host_allowed(req.get_header_value("Host"))) {
        api::write_json(res, 403, ojson{{"detail", "host not allowed"}});
        return true;
    }
    // Requests without an Origin header, such as those of command-line clients, are not held to
    // the origin rule.
    std::string origin = req.get_header_value("Origin");
    bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    if (!origin.empty() && !safe && !own_origin(origin) && !is_dev_origin(origin)) {
        api::write_json(res, 403, ojson{{"detail", "cross-origin request refused"}});
        return true;
    }
    // These headers are set before routing and stay on the response when this returns false, so
    // the router's answers carry them as well. Vary keeps a cache from giving one origin's answer
    // to another.
    if (is_dev_origin(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Access-Control-Allow-Credentials", "true");
        res.set_header("Vary", "Origin");
        // The extra request header marks a browser's preflight; it is answered here and never
        // reaches the router. The requested headers are echoed back.
        if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
            res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
            std::string hdrs = req.get_header_value("Access-Control-Request-Headers");
            if (!hdrs.empty()) res.set_header("Access-Control-Allow-Headers", hdrs);
            res.set_header("Access-Control-Max-Age", "600");
            res.status = 200;
            res.set_content("OK", "text/plain");
            return true;
        }
    }
    if (!ui || (req.method != "GET" && req.method != "HEAD")) return false;

    // The web UI: the API routes and the feeds take precedence, then /assets, then files, then index.html.
    std::string rel = req.path.empty() ? "" : req.path.substr(1);
    // "api" is matched as a bare prefix, so "/apix" also goes to the router and gets no UI page.
    if (rel.rfind("api", 0) == 0 || rel.rfind("feeds/", 0) == 0) return false;
    if (rel.rfind("assets/", 0) == 0 || rel == "assets") {
        if (fs::is_directory(*ui / "assets")) {
            // "assets/" is 7 characters long, so "assets/app.js" becomes "app.js". A missing asset
            // is a 404 and does not fall through to index.html, which a browser would otherwise
            // receive in place of a script.
            auto f = file_inside(*ui / "assets", rel.size() > 7 ? rel.substr(7) : "");
            if (!f || !serve_file(req, res, *f)) not_found(res);
            else res.set_header("Cache-Control", "public, max-age=31536000, immutable");
            return true;
        }
    }
    if (auto f = file_inside(*ui, rel); f && serve_file(req, res, *f)) return true;
    // A path that matches no file gets index.html, so an address handled inside the UI survives a
    // reload. It is sent with no-cache, so browsers check it again each time, while found assets
    // may be kept for a year (31536000 seconds).
    if (!serve_file(req, res, *ui / "index.html")) not_found(res);
    res.set_header("Cache-Control", "no-cache");
    return true;
}

void error_body(int status, httplib::Response& res) {
    api::write_json(res, status, ojson{{"detail", reason(status)}});
}

}  // namespace

// Binds the core for the setup steps, since they run on the calling thread. The handler keeps a
// reference to core, which must therefore outlive the returned application; the router is shared,
// so copies of the handler use the same routes.
HttpApplication build_application(Core& core) {
    Core::Bind bound(core);
    setup_server_file_logging();
    store::init_db();
    install_media_hooks();

    auto ui = locate_ui_dir();
    auto router = std::make_shared<api::Router>();
    register_api_routes(*router);

    auto handler = [ui, router, &core](const httplib::Request& req, httplib::Response& res) {
        // Requests are answered on the server's threads, where the binding made during setup does
        // not reach, so it is made anew for each one.
        Core::Bind bound_for_request(core);
        try {
            if (before_routes(ui, req, res)) return;
            // Deeply nested JSON would overflow the stack of whatever reads it first: refused before
            // any handler or validation sees it.
            if (!req.body.empty() && api::json_nesting_exceeds(req.body, api::MAX_JSON_DEPTH)) {
                api::write_json(res, 422,
                                ojson{{"detail", ojson::array({ojson{
                                                     {"type", "json_invalid"},
                                                     {"loc", ojson::array({"body"})},
                                                     {"msg", "JSON nested deeper than " +
                                                                 std::to_string(api::MAX_JSON_DEPTH) + " levels"},
                                                     {"input", nullptr}}})}});
                return;
            }
            // False means that no route took the request, which is then a plain 404.
            if (!router->dispatch(req, res)) not_found(res);
        } catch (const std::exception& e) {
            log()->error("unhandled error while answering {} {}: {}", req.method, req.path, e.what());
            // Starts from a fresh response, so headers or a partial body set before the exception
            // do not mix with the 500. The exception's text goes to the log and not to the client.
            res = httplib::Response{};
            api::write_json(res, 500, ojson{{"detail", "Internal Server Error"}});
        }
        // Fills in a JSON body for an error status that was set without one; bodies already
        // written stay as they are.
        if (res.status >= 400 && res.body.empty()) error_body(res.status, res);
    };

    if (ui) log()->info("frontend dist mounted: {}", ui->string());
    else log()->info("frontend dist not found, skipping static mount (dev mode)");
    // error_body is returned beside the handler, so errors raised outside it can be given the same
    // JSON form.
    return HttpApplication{handler, error_body};
}

}  // namespace tarnwicket::app
