// Beast compiles slowly: this is the one unit of net/ that includes it.
#include "net/websocket.h"
#include "util/ignored.h"

#include <deque>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

namespace tarnwicket::net {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The pieces a connection needs. The port stays text because the resolver and the Host value both
// take it that way, and the target carries the path together with any query.
struct ParsedUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

ParsedUrl parse_url(const std::string& url) {
    ParsedUrl u;
    std::string rest;
    if (url.rfind("wss://", 0) == 0) {
        u.tls = true;
        rest = url.substr(6);
    } else if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else {
        throw WebSocketError("not a ws:// or wss:// address: " + url.substr(0, 80));
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
    } else {
        u.host = authority;
        u.port = u.tls ? "443" : "80";
    }
    if (u.host.empty() || u.port.empty()) throw WebSocketError("no host in " + url.substr(0, 80));
    return u;
}

// Every operation runs on the caller's thread through one io_context. After the handshake a read is
// always outstanding, so frames the peer sends while we write are taken in and queued.
template <class Stream>
class BeastWebSocket final : public WebSocket {
public:
    // The extra arguments go to the next layer after the io_context: none for a plain socket, the
    // TLS context for an ssl::stream.
    template <class... Args>
    explicit BeastWebSocket(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {}

    websocket::stream<Stream>& stream() { return ws_; }
    asio::io_context& ioc() { return ioc_; }

    // Runs the io_context until `done` holds; on the time limit the connection is torn down.
    template <class Done>
    void run_until(Done done, std::chrono::milliseconds limit, const char* what) {
        // The limit becomes a fixed point in time, so a stream of unrelated events, such as
        // incoming messages during a send, cannot extend the wait.
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            // An io_context that ran out of work stays stopped, and run_one_for would then return
            // 0 at once without running newly started operations.
            if (ioc_.stopped()) ioc_.restart();
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero() || broken_) break;
            if (ioc_.run_one_for(left) == 0 && !done() && Clock::now() < deadline) {
                // Nothing left to wait for: the connection is gone.
                break;
            }
        }
        // Tested again because the last handler may have completed the operation just as the time
        // ran out; that counts as success.
        if (done()) return;
        if (!broken_) {
            broken_ = true;
            error_code ec;
            // Closing the socket ends its pending operations with an error, and the poll runs
            // their handlers now, while the caller's locals they refer to still exist. Throwing
            // first would leave those references dangling.
            beast::get_lowest_layer(ws_).close(ec);
            ioc_.restart();
            ioc_.poll();
            throw WebSocketError(std::string(what) + " timed out");
        }
        throw WebSocketError(std::string(what) + ": " + (read_error_ ? read_error_->message() : "connection lost"));
    }

    // Keeps one read going by starting the next from the handler of the last. The handler holds
    // this, so the object must stay at its address while a read is outstanding. After an error no
    // further read is started, which makes read_error_ final.
    void start_reading() {
        ws_.async_read(buf_, [this](error_code ec, std::size_t) {
            if (ec) {
                read_error_ = ec;
                return;
            }
            // The text or binary flag belongs to the message just read, so it is taken before the
            // next read starts. The buffer is emptied afterwards, or the next message would be
            // appended to this one.
            inbox_.push_back({!ws_.got_text(), beast::buffers_to_string(buf_.data())});
            buf_.consume(buf_.size());
            start_reading();
        });
    }

    void send_text(std::string_view text, std::chrono::milliseconds limit) override { send(text, false, limit); }
    void send_binary(std::string_view bytes, std::chrono::milliseconds limit) override { send(bytes, true, limit); }

    // Messages already queued are handed out before a read error is reported, so what arrived
    // ahead of a close is not lost. With an empty queue, running out of time closes the connection
    // too: a short limit is no way to poll.
    WebSocketMessage read(std::chrono::milliseconds limit) override {
        run_until([this] { return !inbox_.empty() || read_error_.has_value(); }, limit, "read");
        if (!inbox_.empty()) {
            WebSocketMessage m = std::move(inbox_.front());
            inbox_.pop_front();
            return m;
        }
        if (*read_error_ == websocket::error::closed)
            throw WebSocketError("connection closed by the peer (" + std::string(ws_.reason().reason.c_str()) + ")");
        throw WebSocketError("connection lost: " + read_error_->message());
    }

    // Does nothing once the connection has failed or ended. A peer that does not answer within the
    // limit has its socket closed by run_until, and the caller sees no exception for it.
    void close(std::chrono::milliseconds limit) override {
        if (broken_ || read_error_ || !ws_.is_open()) return;
        bool closed = false;
        ws_.async_close(websocket::close_code::normal, [&closed](error_code) { closed = true; });
        try {
            // The outstanding read ends with the peer's close frame.
            run_until([&] { return closed && read_error_.has_value(); }, limit, "close");
        } catch (const WebSocketError&) {
            util::note_ignored_error("net/websocket: waiting for the close frame");
        }
    }

private:
    // Blocks until the write completes, which keeps both the caller's bytes and the local result
    // valid for the handler. The binary flag applies to the message about to be written, so it is
    // set before each write.
    void send(std::string_view data, bool binary, std::chrono::milliseconds limit) {
        if (read_error_ && *read_error_ == websocket::error::closed)
            throw WebSocketError("send: connection closed by the peer");
        std::optional<error_code> result;
        ws_.binary(binary);
        ws_.async_write(asio::buffer(data.data(), data.size()), [&result](error_code ec, std::size_t) { result = ec; });
        run_until([&] { return result.has_value(); }, limit, "send");
        if (*result) {
            // A failed write may have left a partial frame on the wire, so the connection is not
            // driven any further.
            broken_ = true;
            throw WebSocketError("send: " + result->message());
        }
    }

    // Declared before the stream, which is built on it and must be destroyed first.
    asio::io_context ioc_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buf_;
    std::deque<WebSocketMessage> inbox_;
    std::optional<error_code> read_error_;
    // Set by a time limit or a failed write; run_until then stops waiting and throws. A read error
    // alone leaves it false.
    bool broken_ = false;
};

// Upgrades a connected stream and starts the permanent read. Options and the decorator must be in
// place before the handshake, which uses them.
template <class Socket>
void configure_and_handshake(Socket& s, const ParsedUrl& u, const Headers& headers, std::chrono::milliseconds limit,
                             const Clock::time_point deadline) {
    auto& ws = s.stream();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = limit;
    // A peer may stay silent for as long as it likes; waiting is bounded by the limit of each call
    // instead.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        // set replaces a field of the same name, so of two entries with one name the later is
        // sent.
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    // A message above 64 MiB fails the read, and with it the connection.
    ws.read_message_max(64ull * 1024 * 1024);
    websocket::response_type res;
    std::optional<error_code> result;
    // The Host value names the port only when it differs from the scheme's: wss on 443 sends host,
    // wss on 8443 sends host:8443.
    const bool default_port = (u.tls && u.port == "443") || (!u.tls && u.port == "80");
    ws.async_handshake(res, default_port ? u.host : u.host + ":" + u.port, u.target,
                       [&result](error_code ec) { result = ec; });
    s.run_until([&] { return result.has_value(); },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), "handshake");
    if (*result) {
        // A refusal such as 403 is reported by its status; a 101 that still fails the handshake
        // checks keeps the library's message.
        if (res.result_int() != 0 && res.result_int() != 101)
            throw WebSocketError("handshake declined: HTTP " + std::to_string(res.result_int()));
        throw WebSocketError("handshake failed: " + result->message());
    }
    s.start_reading();
}

template <class Socket>
void connect_tcp(Socket& s, const ParsedUrl& u, const Clock::time_point deadline) {
    tcp::resolver resolver(s.ioc());
    std::optional<error_code> resolved;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(u.host, u.port, [&](error_code ec, tcp::resolver::results_type r) {
        resolved = ec;
        endpoints = std::move(r);
    });
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    s.run_until([&] { return resolved.has_value(); }, left(), "name lookup");
    if (*resolved) throw WebSocketError("cannot resolve " + u.host + ": " + resolved->message());
    std::optional<error_code> connected;
    auto& lowest = beast::get_lowest_layer(s.stream());
    // Tries the resolved addresses in turn until one accepts, all within the same deadline.
    asio::async_connect(lowest, endpoints, [&](error_code ec, const tcp::endpoint&) { connected = ec; });
    s.run_until([&] { return connected.has_value(); }, left(), "connect");
    if (*connected) throw WebSocketError("cannot connect to " + u.host + ":" + u.port + ": " + connected->message());
    error_code ec;
    lowest.set_option(tcp::no_delay(true), ec);
}

}  // namespace

// One deadline covers lookup, connect, TLS and upgrade: with a limit of 10 s, 3 s spent on TCP
// leave 7 s for the rest.
std::unique_ptr<WebSocket> websocket_connect(const std::string& url, const Headers& headers,
                                             std::chrono::milliseconds limit) {
    const ParsedUrl u = parse_url(url);
    const auto deadline = Clock::now() + limit;
    auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    if (!u.tls) {
        auto s = std::make_unique<BeastWebSocket<tcp::socket>>();
        connect_tcp(*s, u, deadline);
        configure_and_handshake(*s, u, headers, left(), deadline);
        return s;
    }
    // The context must outlive the stream; it is kept in a static for the life of the process.
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        // Makes a certificate that does not chain to the system's roots fail the handshake. The
        // name in it is checked separately, by the callback set on each stream.
        c.set_verify_mode(ssl::verify_peer);
        return c;
    }();
    auto s = std::make_unique<BeastWebSocket<ssl::stream<tcp::socket>>>(ctx);
    auto& tls = s->stream().next_layer();
    // The server name goes out in the first TLS message, so it must be set before the handshake; a
    // host serving several names picks its certificate by it.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
        throw WebSocketError("cannot set the TLS server name for " + u.host);
    tls.set_verify_callback(ssl::host_name_verification(u.host));
    connect_tcp(*s, u, deadline);
    std::optional<error_code> shaken;
    tls.async_handshake(ssl::stream_base::client, [&shaken](error_code ec) { shaken = ec; });
    s->run_until([&] { return shaken.has_value(); }, left(), "TLS handshake");
    if (*shaken) throw WebSocketError("TLS handshake with " + u.host + " failed: " + shaken->message());
    configure_and_handshake(*s, u, headers, left(), deadline);
    return s;
}

}  // namespace tarnwicket::net
