#include "app/application.h"

#include <fstream>
#include <mutex>

#include "api/health_api.h"
#include "api/router.h"
#include "app/media_hooks.h"
#include "app/routes.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "store/db.h"
#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::app {

namespace fs = std::filesystem;
using api::ojson;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("tarnwicket");
    return l;
}

const char* DEV_ORIGINS[] = {"http://localhost:5173", "http://127.0.0.1:5173"};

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
    std::string h = util::to_lower(host_header);
    for (const std::string& name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"),
                                    util::to_lower(cfg.HOST)}) {
        if (h == name + ":" + port) return true;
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
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

const char* mime_for(const fs::path& p) {
    std::string ext = util::to_lower(p.extension().string());
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".webmanifest") return "application/manifest+json";
    return "application/octet-stream";
}

// A regular file strictly inside `root` named by the relative request path, if there is one.
std::optional<fs::path> file_inside(const fs::path& root, const std::string& rel) {
    if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
    fs::path p(rel);
    if (p.is_absolute() || p.has_root_name()) return std::nullopt;
    for (const auto& seg : p)
        if (seg == "..") return std::nullopt;
    std::error_code ec;
    fs::path full = fs::weakly_canonical(root / p, ec);
    if (ec) return std::nullopt;
    auto [rend, _] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (rend != root.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

bool serve_file(httplib::Response& res, const fs::path& file) {
    auto content = util::read_file(file);
    if (!content) return false;
    res.status = 200;
    res.set_content(std::move(*content), mime_for(file));
    return true;
}

void not_found(httplib::Response& res) { api::write_json(res, 404, ojson{{"detail", "Not Found"}}); }

}  // namespace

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
        if (fs::is_directory(c, ec) && fs::is_regular_file(c / "index.html", ec)) return fs::canonical(c, ec);
    }
    return std::nullopt;
}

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

std::unique_ptr<httplib::Server> build_application() {
    setup_server_file_logging();
    store::init_db();
    install_media_hooks();

    auto server = std::make_unique<httplib::Server>();
    // Handlers may block for minutes (a fetch, a login); a roomy pool keeps the UI answering meanwhile.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    server->set_payload_max_length(2 * 1024 * 1024);
    server->set_keep_alive_timeout(5);

    auto ui = locate_ui_dir();

    server->set_pre_routing_handler([ui](const httplib::Request& req, httplib::Response& res) {
        // The server has no authentication, so a page on any site could aim requests at it: only
        // requests addressed to this server by name, and state changes from its own pages, pass.
        if (!host_allowed(req.get_header_value("Host"))) {
            api::write_json(res, 403, ojson{{"detail", "host not allowed"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        std::string origin = req.get_header_value("Origin");
        bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
        if (!origin.empty() && !safe && !own_origin(origin) && !is_dev_origin(origin)) {
            api::write_json(res, 403, ojson{{"detail", "cross-origin request refused"}});
            return httplib::Server::HandlerResponse::Handled;
        }
        if (is_dev_origin(origin)) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Access-Control-Allow-Credentials", "true");
            res.set_header("Vary", "Origin");
            if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
                res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
                std::string hdrs = req.get_header_value("Access-Control-Request-Headers");
                if (!hdrs.empty()) res.set_header("Access-Control-Allow-Headers", hdrs);
                res.set_header("Access-Control-Max-Age", "600");
                res.status = 200;
                res.set_content("OK", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (!ui || (req.method != "GET" && req.method != "HEAD")) return httplib::Server::HandlerResponse::Unhandled;

        // The web UI: the API routes and the feeds take precedence, then /assets, then files, then index.html.
        std::string rel = req.path.empty() ? "" : req.path.substr(1);
        if (rel.rfind("api", 0) == 0 || rel.rfind("feeds/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
        if (rel.rfind("assets/", 0) == 0 || rel == "assets") {
            if (fs::is_directory(*ui / "assets")) {
                auto f = file_inside(*ui / "assets", rel.size() > 7 ? rel.substr(7) : "");
                if (!f || !serve_file(res, *f)) not_found(res);
                else res.set_header("Cache-Control", "public, max-age=31536000, immutable");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (auto f = file_inside(*ui, rel); f && serve_file(res, *f)) return httplib::Server::HandlerResponse::Handled;
        if (!serve_file(res, *ui / "index.html")) not_found(res);
        res.set_header("Cache-Control", "no-cache");
        return httplib::Server::HandlerResponse::Handled;
    });

    server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) api::write_json(res, res.status, ojson{{"detail", reason(res.status)}});
    });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        api::write_json(res, 500, ojson{{"detail", "Internal Server Error"}});
    });

    api::Router router;
    register_api_routes(router);
    router.mount(*server);

    if (ui) log()->info("frontend dist mounted: {}", ui->string());
    else log()->info("frontend dist not found, skipping static mount (dev mode)");
    return server;
}

}  // namespace tarnwicket::app
