// The test support's one unit that includes Beast.
#include "support/fake_asr_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarnwicket::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using nlohmann::json;

namespace {

// Runs a loopback WebSocket server that plays one speech-recognition task per connection and keeps
// what the client sent. The constructor binds and listens, then starts a thread that gives each
// accepted connection its own worker running serve(). A worker copies the configured sentences and
// fault once, checks the handshake, then goes from run-task through the audio to finish-task and
// the results. Settings and finished records are shared under mu_, while the open descriptors have
// their own lock so that the destructor can wake workers blocked in a read.
std::mutex g_fds_mu;
std::set<int> g_open_fds;

// The default empty payload still goes out as a JSON object, so each event carries both a header
// and a payload.
json event(const std::string& name, const std::string& task_id, json payload = json::object()) {
    json e = json::object();
    e["header"] = {{"task_id", task_id}, {"event", name}, {"attributes", json::object()}};
    e["payload"] = std::move(payload);
    return e;
}

// The error code and message travel in the header beside the event name; the payload stays empty.
json failed(const std::string& task_id, const std::string& code, const std::string& message) {
    json e = json::object();
    e["header"] = {{"task_id", task_id},
                   {"event", "task-failed"},
                   {"error_code", code},
                   {"error_message", message},
                   {"attributes", json::object()}};
    e["payload"] = json::object();
    return e;
}

// What the service refuses in a run-task: a task id that is not 32 hex characters, another model,
// another format or sample rate. Empty when the task is acceptable.
std::string run_task_fault(const json& ev) {
    // Only lower-case digits match, so an id with "A" to "F" or with dashes is refused. The checks
    // run in order and the first that fails names the reason.
    static const std::regex hex32("^[0-9a-f]{32}$");
    const json h = ev.value("header", json::object());
    const json p = ev.value("payload", json::object());
    if (h.value("action", "") != "run-task") return "expected run-task";
    if (!std::regex_match(h.value("task_id", ""), hex32)) return "task_id must be 32 hex characters";
    if (h.value("streaming", "") != "duplex") return "streaming must be duplex";
    if (p.value("model", "") != "paraformer-realtime-v2") return "unknown model";
    if (p.value("task_group", "") != "audio" || p.value("task", "") != "asr" || p.value("function", "") != "recognition")
        return "wrong task";
    const json params = p.value("parameters", json::object());
    // A missing field takes a default that cannot pass: without sample_rate the value is 0, which
    // differs from 16000, so the task is refused.
    if (params.value("format", "") != "mp3" || params.value("sample_rate", 0) != 16000) return "wrong audio parameters";
    return "";
}

}  // namespace

// The thread starts last, once the socket is listening and port_ is known, so origin() is usable
// as soon as construction ends. A client that connects before the first accept waits in the listen
// backlog.
FakeAsrServer::FakeAsrServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("fake ASR server: socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
        throw std::runtime_error("fake ASR server: bind/listen");
    // Binding port 0 let the kernel pick a free port; getsockname overwrites addr with the real
    // one, in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeAsrServer::~FakeAsrServer() {
    // The order matters: once the acceptor has been joined, nothing can add to workers_ any more.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    // The threads are moved out so that they are joined without holding mu_; a worker needs that
    // lock to store its record, and joining under it would deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    {
        // Connections a client left open must not keep their threads waiting.
        std::lock_guard lk(g_fds_mu);
        // This is a shutdown and not a close, because the socket object in serve() still owns the
        // descriptor. It makes a blocked read return, and the worker then ends by itself.
        for (int fd : g_open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers) t.join();
}

std::string FakeAsrServer::origin() const { return "ws://127.0.0.1:" + std::to_string(port_); }

void FakeAsrServer::set_sentences(std::vector<AsrSentence> s) {
    std::lock_guard lk(mu_);
    sentences_ = std::move(s);
}

// All three values change under one lock, so a connection never pairs a new fault with an old code
// or message.
void FakeAsrServer::set_fault(Fault f, std::string code, std::string message) {
    std::lock_guard lk(mu_);
    fault_ = f;
    fault_code_ = std::move(code);
    fault_message_ = std::move(message);
}

// Returns a copy. A connection appears here only when its conversation has ended, so one still in
// progress is missing.
std::vector<AsrConnection> FakeAsrServer::connections() const {
    std::lock_guard lk(mu_);
    return connections_;
}

void FakeAsrServer::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms timeout lets the loop look at stopping_ again when no client comes; a timeout
        // and a poll error both just retry.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lk(g_fds_mu);
            // The descriptor is registered before its worker starts, so the worker's erase cannot
            // run ahead of this insert.
            g_open_fds.insert(fd);
        }
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeAsrServer::serve(int fd) {
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    // From here the socket object owns the descriptor and closes it.
    sock.assign(tcp::v4(), fd, ec);
    AsrConnection rec;
    std::vector<AsrSentence> sentences;
    Fault fault;
    std::string code, message;
    {
        std::lock_guard lk(mu_);
        // Copied once per connection: a later set_sentences or set_fault affects only connections
        // whose worker has not reached this point.
        sentences = sentences_;
        fault = fault_;
        code = fault_code_;
        message = fault_message_;
    }
    auto record = [&] {
        std::lock_guard lk(mu_);
        connections_.push_back(rec);
    };
    try {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(sock, buf, req);
        rec.authorization = std::string(req[http::field::authorization]);
        rec.user_agent = std::string(req[http::field::user_agent]);
        // A request that is no WebSocket upgrade is declined the same way as a wrong key, and is
        // counted and recorded too.
        if (!websocket::is_upgrade(req) || rec.authorization != "Bearer " + key()) {
            ++declined_;
            http::response<http::string_body> res{http::status::unauthorized, req.version()};
            res.set(http::field::content_type, "application/json");
            res.body() = R"({"code":"InvalidApiKey","message":"Invalid API-key provided."})";
            res.prepare_payload();
            http::write(sock, res);
            sock.shutdown(tcp::socket::shutdown_both, ec);
            record();
        } else {
            websocket::stream<tcp::socket> ws(std::move(sock));
            ws.accept(req);
            auto send = [&](const json& j) {
                ws.text(true);
                ws.write(boost::asio::buffer(j.dump()));
            };
            std::string task_id;
            bool started = false;
            bool finished = false;
            while (!finished) {
                // A new buffer for each message, since read appends to what is already there. One
                // read yields a whole message, so audio_frames counts messages.
                beast::flat_buffer in;
                ws.read(in);
                if (!ws.got_text()) {
                    const std::string bytes = beast::buffers_to_string(in.data());
                    if (!started) {
                        // Early audio is only counted; its bytes reach neither audio nor
                        // audio_bytes.
                        rec.audio_before_started += bytes.size();
                        continue;
                    }
                    rec.audio_bytes += bytes.size();
                    rec.audio_frames += 1;
                    rec.audio += bytes;
                    continue;
                }
                // With exceptions turned off, text that is not JSON gives a discarded value, which
                // is no object, so the action stays empty.
                json ev = json::parse(beast::buffers_to_string(in.data()), nullptr, false);
                const std::string action = ev.is_object() ? ev.value("header", json::object()).value("action", "") : "";
                if (!started) {
                    rec.run_task = ev;
                    task_id = ev.is_object() ? ev.value("header", json::object()).value("task_id", "") : "";
                    // Checked before the configured fault, so a malformed run-task gets
                    // InvalidParameter even under fail_on_run_task.
                    if (std::string why = run_task_fault(ev); !why.empty()) {
                        send(failed(task_id, "InvalidParameter", why));
                        break;
                    }
                    if (fault == Fault::fail_on_run_task) {
                        send(failed(task_id, code, message));
                        break;
                    }
                    send(event("task-started", task_id));
                    started = true;
                    if (fault == Fault::drop_after_started) {
                        beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ec);
                        beast::get_lowest_layer(ws).close(ec);
                        break;
                    }
                    continue;
                }
                // Once the task has started, any other text message is ignored.
                if (action != "finish-task") continue;
                rec.finish_task = ev;
                if (fault == Fault::fail_after_audio) {
                    send(failed(task_id, code, message));
                    break;
                }
                for (const auto& s : sentences) {
                    json sentence = {{"begin_time", s.begin_ms},
                                     {"end_time", s.end_ms},
                                     {"text", s.text},
                                     {"heartbeat", s.heartbeat},
                                     {"sentence_end", s.sentence_end}};
                    json payload = {{"output", {{"sentence", sentence}}}};
                    // Only final sentences carry usage; an interim result goes out without it.
                    if (s.sentence_end) payload["usage"] = {{"duration", 1}};
                    send(event("result-generated", task_id, payload));
                }
                send(event("task-finished", task_id, {{"output", json::object()}, {"usage", nullptr}}));
                finished = true;
            }
            if (finished) {
                // The client's close frame ends the conversation.
                beast::flat_buffer rest;
                // The error code overload keeps the expected close from being thrown as an
                // exception.
                ws.read(rest, ec);
            } else if (beast::get_lowest_layer(ws).is_open()) {
                // Reached after a task-failed, where the server starts the close; after
                // drop_after_started the socket is already closed and this is skipped.
                ws.close(websocket::close_code::normal, ec);
            }
            record();
        }
    } catch (const std::exception&) {
        // A client that disconnects midway makes a read throw; what had arrived until then is
        // still recorded.
        record();
    }
    std::lock_guard lk(g_fds_mu);
    g_open_fds.erase(fd);
}

}  // namespace tarnwicket::testing
