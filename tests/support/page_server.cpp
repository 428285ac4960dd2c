/*
 * Serves test pages from a background thread and keeps a record of what was asked. One catch-all
 * handler, registered for five methods, sends requests to dispatch(), which logs them and looks
 * the exact path up in a map. The mutex guards both the map and the log, so a test can add routes
 * or read requests while the server answers.
 */
#include "page_server.h"

#include <stdexcept>

namespace tarnwicket::testing {

PageServer::PageServer() {
    auto any = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", any);
    server_.Post(".*", any);
    server_.Put(".*", any);
    server_.Delete(".*", any);
    server_.Options(".*", any);
    // Binding before the thread starts means port_ is set before a request can arrive.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("page server cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // This cpp-httplib has no wait_until_ready().
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // stop() has no effect on a server that is not running yet, so returning earlier could leave
    // the destructor waiting in join().
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("page server did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PageServer::~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string PageServer::url(const std::string& path, const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
}

void PageServer::page(const std::string& path, const std::string& html,
                      const std::multimap<std::string, std::string>& headers) {
    handle(path, [html, headers](const httplib::Request&, httplib::Response& res) {
        for (const auto& [k, v] : headers) res.set_header(k, v);
        res.set_content(html, "text/html; charset=utf-8");
    });
}

void PageServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(handler);
}

void PageServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    // The handler is copied under the lock and called outside it, so it may itself call handle()
    // or requests() without a deadlock.
    Handler h;
    {
        std::lock_guard lk(mu_);
        SeenRequest seen{req.method, req.path, {}, {}};
        // Rebuilt from decoded parameters in key order: b=2&a=1 is recorded as a=1&b=2.
        for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
        for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
        seen_.push_back(std::move(seen));
        if (auto it = routes_.find(req.path); it != routes_.end()) h = it->second;
    }
    if (!h) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    h(req, res);
}

std::vector<SeenRequest> PageServer::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<SeenRequest> PageServer::requests_to(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<SeenRequest> out;
    for (const auto& r : seen_)
        if (r.path == path) out.push_back(r);
    return out;
}

}  // namespace tarnwicket::testing
