#pragma once
// A WebSocket client for peers we speak to ourselves (the speech-recognition service): ws:// and
// wss:// origins, extra handshake headers, text and binary frames, and a time limit on every step.
// Incoming frames are read while a send is in progress, so a peer that answers during a long upload
// never stalls against us.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwicket::net {

// Anything that ends the conversation: a refused handshake, a closed or broken connection, a time
// limit. The text never holds a handshake header's value.
class WebSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WebSocketMessage {
    bool binary = false;
    std::string data;
};

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Waits until the frame is written; frames arriving meanwhile are kept for read().
    virtual void send_text(std::string_view text, std::chrono::milliseconds limit) = 0;
    virtual void send_binary(std::string_view bytes, std::chrono::milliseconds limit) = 0;
    // The next frame from the peer. Throws WebSocketError when the peer closed the connection (after
    // every frame it sent before closing was read) or nothing came within `limit`.
    virtual WebSocketMessage read(std::chrono::milliseconds limit) = 0;
    // A normal close handshake, bounded by `limit`; errors are ignored.
    virtual void close(std::chrono::milliseconds limit) = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connects to `url` (ws:// or wss://host[:port]/path); wss checks the peer's certificate and name
// against the system's trust store. Throws WebSocketError, naming the HTTP status when the peer
// declined the handshake ("handshake declined: HTTP 401").
std::unique_ptr<WebSocket> websocket_connect(const std::string& url, const Headers& headers,
                                             std::chrono::milliseconds limit);

}  // namespace tarnwicket::net
