/*
 * Runs the HTTP server through one whole life, either on a background thread or on the caller's.
 * Both ways go through serve, which takes the port, builds the application, runs the start-up hook
 * and then blocks in the server's loop until it is stopped. Other threads reach it through three
 * atomics: whether it runs, whether a stop was asked for, and a pointer to the live server.
 */
#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>

#include "app/application.h"
#include "app/core.h"
#include "app/lifecycle.h"
#include "net/http_server.h"
#include "shell/logging.h"

namespace tarnwicket::app {

namespace {
shell::Logger log() {
    static auto l = shell::get_logger("tarnwicket");
    return l;
}
}  // namespace

bool probe_port(const std::string& host, int port, std::chrono::milliseconds timeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h = host;
    // An IPv6 literal loses its URL brackets, since getaddrinfo wants it bare: "[::1]" becomes
    // "::1".
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
    bool ok = false;
    // The timeout applies to each address in turn, so a name with two addresses and a limit of 500
    // ms can take about one second.
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
                // POLLOUT is also reported when a connection attempt fails, so only SO_ERROR tells
                // whether it succeeded.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = err == 0;
            }
        }
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

ServerRunner::~ServerRunner() {
    if (thread_.joinable()) thread_.detach();
}

bool ServerRunner::serve(const std::string& host, int port) {
    // The port is taken first, for this process alone: a second server stops here, before it touches
    // anything the first one owns (its database, log, browsers, keep-awake). Nothing is accepted until
    // the start-up hook has run.
    net::HttpServer server;
    try {
        server.bind(host, port);
    } catch (const net::PortInUse& e) {
        log()->error("{}", e.what());
        return false;
    } catch (const std::exception& e) {
        log()->error("server crashed: {}", e.what());
        return false;
    }
    Core& core = Core::process();
    // Locals are destroyed in reverse order, so the application goes first, then this binding, and
    // the server last.
    Core::Bind bound(core);
    HttpApplication app;
    try {
        app = build_application(core);
    } catch (const std::exception& e) {
        std::cerr << "building the HTTP application failed: " << e.what() << std::endl;
        return false;
    }
    try {
        on_startup();
        server_.store(&server);
        // Catches a stop requested before the pointer was published, for example during the
        // start-up hook, when request_stop found no server to call.
        if (stop_requested_) server.stop();
        server.run(app.handler, app.error_answer);
        // The server is a local of this function, so the pointer is cleared before it can dangle.
        server_.store(nullptr);
        on_shutdown();
    } catch (const std::exception& e) {
        server_.store(nullptr);
        log()->error("server crashed: {}", e.what());
        return false;
    }
    return true;
}

void ServerRunner::start(const std::string& host, int port) {
    if (running_) return;
    // A thread that has ended is still joinable, and assigning over a joinable std::thread would
    // terminate the process.
    if (thread_.joinable()) thread_.join();
    // Set before the thread exists, so alive() is true as soon as start returns and a second start
    // does nothing.
    running_ = true;
    stop_requested_ = false;
    thread_ = std::thread([this, host, port] {
        serve(host, port);
        running_ = false;
    });
}

bool ServerRunner::run_foreground(const std::string& host, int port) {
    running_ = true;
    bool ok = serve(host, port);
    running_ = false;
    return ok;
}

void ServerRunner::request_stop() {
    // The flag is set before the pointer is read, while serve publishes the pointer before it
    // reads the flag. Whichever thread comes first, one of them sees the other.
    stop_requested_ = true;
    if (auto* s = server_.load()) {
        log()->info("backend stop requested");
        s->stop();
    }
}

bool ServerRunner::join_for(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The join waits only for the thread's last instructions, because running_ turns false at the
    // end of its body.
    if (!running_ && thread_.joinable()) thread_.join();
    return !running_;
}

}  // namespace tarnwicket::app
