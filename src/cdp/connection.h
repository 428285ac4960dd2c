#pragma once
// One WebSocket to a browser's DevTools endpoint. It owns the pending commands (id -> waiter with a
// time limit; all of them fail with BrowserGone when the socket closes) and routes events by session id
// to whoever subscribed. Beast stays inside connection.cpp: this header is all the rest of the code sees.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cdp/errors.h"

namespace tarnwicket::cdp {

using json = nlohmann::json;

class Connection {
public:
    // Called on the connection's reader thread: it must be quick and must never send a command
    // (the answer would be read by the very thread that is waiting for it).
    using EventHandler = std::function<void(const std::string& method, const json& params)>;

    // Opens ws://<host>:<port><path> without an Origin header (Chromium refuses upgrades that carry one
    // unless started with --remote-allow-origins). Throws CdpError when it cannot connect within `limit`.
    static std::shared_ptr<Connection> open(const std::string& host, uint16_t port, const std::string& path,
                                            std::chrono::milliseconds limit);

    virtual ~Connection() = default;

    // Sends {id, method, params[, sessionId]} and waits for its answer's "result". Thread-safe.
    // Throws ProtocolError for an error answer, Timeout when `limit` passes, BrowserGone when the socket
    // is or becomes closed.
    virtual json call(const std::string& method, const json& params, const std::string& session_id,
                      std::chrono::milliseconds limit) = 0;

    // Events whose sessionId equals `session_id` ("" for the browser's own events) go to `handler`.
    // Returns a token for unsubscribe. After unsubscribe returns, the handler is not running and
    // is never called again.
    virtual uint64_t subscribe(const std::string& session_id, EventHandler handler) = 0;
    virtual void unsubscribe(uint64_t token) = 0;

    // Runs once, on the reader thread, when the socket closes for any reason (immediately when
    // it is already closed).
    virtual void on_close(std::function<void()> fn) = 0;

    virtual bool is_open() const = 0;
    // Closes the socket and stops the reader thread; pending commands fail with BrowserGone.
    // Must not be called from an event handler.
    virtual void close() = 0;
};

}  // namespace tarnwicket::cdp
