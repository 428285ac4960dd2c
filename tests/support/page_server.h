#pragma once
// A small HTTP server on 127.0.0.1 (port chosen at run time) serving the fixture pages a test browser
// opens. Routes can be added while it runs; every request it answered is recorded.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarnwicket::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string query;
    std::multimap<std::string, std::string> headers;
};

class PageServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    PageServer();
    ~PageServer();
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:<port><path>; `host` may be "localhost" to reach the same server as a second site.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

    // Serves `html` as text/html at `path` (any method), with extra response headers.
    void page(const std::string& path, const std::string& html,
              const std::multimap<std::string, std::string>& headers = {});
    void handle(const std::string& path, Handler handler);

    std::vector<SeenRequest> requests() const;
    std::vector<SeenRequest> requests_to(const std::string& path) const;

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::map<std::string, Handler> routes_;
    std::vector<SeenRequest> seen_;
};

}  // namespace tarnwicket::testing
