#pragma once
// The local HTTP/1.1 server: one event-loop thread owns every connection (accepting, reading, writing,
// idle time-outs), and each complete request runs on a worker pool, so a handler that blocks for
// minutes (a fetch, a login) never stalls the loop or another connection, and an idle kept-alive
// connection costs a socket and a buffer, not a thread.
//
// Requests and answers are carried in httplib's plain Request and Response records, which the API
// router and handlers already read and fill; nothing of httplib's own server is used.
#include <chrono>
#include <cstddef>
#include <functional>
#include <httplib.h>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnwicket::net {

// Fills `res` for `req`. Runs on a worker thread; may block.
using HttpHandler = std::function<void(const httplib::Request& req, httplib::Response& res)>;

// Answers the server gives by itself, before any handler: the status and a short reason.
// The application turns them into its own error body.
using HttpErrorAnswer = std::function<void(int status, httplib::Response& res)>;

struct HttpServerOptions {
    std::size_t body_limit = 2 * 1024 * 1024;  // also for chunked bodies; larger: 413
    std::size_t header_limit = 16 * 1024;       // request line and headers; larger: 431
    std::chrono::seconds keep_alive{5};         // idle time between requests on one connection
    std::chrono::seconds request_read{10};      // for one request once its first byte arrived
    std::size_t max_workers = 64;               // handlers running at once; more wait in order
    std::size_t max_connections = 1000;         // further connections are closed at once
    std::chrono::seconds linger{2};             // reading what a refused request still sends
    std::chrono::seconds write{30};             // for the rest of an answer the socket did not take at once
};

// The address could not be had exclusively: another socket holds it.
class PortInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class HttpServer {
public:
    explicit HttpServer(HttpServerOptions options = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Takes host:port for this process alone (no address or port sharing) without accepting yet.
    // Throws PortInUse when another socket has it, std::runtime_error for any other failure.
    void bind(const std::string& host, int port);
    // The bound port (useful with port 0).
    int port() const;
    // Starts accepting and serves on the calling thread until stop(), every request through `handler`;
    // then waits for running handlers.
    void run(HttpHandler handler, HttpErrorAnswer error_answer);
    // Thread-safe; run() returns soon after. Calling it before run() makes run() return at once.
    void stop();

    struct Impl;  // the loop, the connections and the worker pool

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwicket::net
