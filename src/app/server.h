#pragma once
// The HTTP server on its own thread: build, start-up hook, listen, shutdown hook.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace tarnwicket::net { class HttpServer; }

namespace tarnwicket::app {

class ServerRunner {
public:
    ServerRunner() = default;
    ~ServerRunner();
    // Starts the server thread unless it is alive.
    void start(const std::string& host, int port);
    // Asks the server to stop; the thread runs the shutdown hook and ends.
    void request_stop();
    bool alive() const { return running_.load(); }
    // Waits for the thread to end; false when it did not within the limit.
    bool join_for(std::chrono::milliseconds limit);
    // Runs the whole server life on the calling thread (the server-only entry). Returns false when the
    // application could not be built or the port could not be bound.
    bool run_foreground(const std::string& host, int port);

private:
    bool serve(const std::string& host, int port);
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<net::HttpServer*> server_{nullptr};
};

// A TCP connection to host:port within `timeout`.
bool probe_port(const std::string& host, int port, std::chrono::milliseconds timeout);

}  // namespace tarnwicket::app
