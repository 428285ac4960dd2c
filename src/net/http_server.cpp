#include "net/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnwicket::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Threads are made as requests wait for one, up to the limit, and then kept: a burst pays for its
// threads once, an idle server has none beyond those it needed.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max) : max_(max ? max : 1) {}
    ~WorkerPool() { shutdown(); }

    void submit(std::function<void()> job) {
        std::lock_guard lk(mu_);
        queue_.push_back(std::move(job));
        // Every waiting job needs its own idle thread: a blocked handler must not hold up the next.
        if (queue_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { loop(); });
        else cv_.notify_one();
    }

    // Lets queued and running jobs finish, then joins every thread.
    void shutdown() {
        {
            std::lock_guard lk(mu_);
            if (stopping_ && threads_.empty()) return;
            stopping_ = true;
        }
        cv_.notify_all();
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    void loop() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            auto ready = [&] { return !queue_.empty() || stopping_; };
            bool woken = true;
            if (used_since_trim_) woken = cv_.wait_for(lk, TRIM_AFTER, ready);
            else cv_.wait(lk, ready);
            --idle_;
            if (!woken) {
                // Quiet for a moment after a burst: the memory the burst's threads freed goes back to the
                // system instead of staying resident in their arenas.
                if (busy_ == 0 && used_since_trim_) {
                    used_since_trim_ = false;
                    lk.unlock();
                    ::malloc_trim(0);
                    lk.lock();
                }
                continue;
            }
            if (queue_.empty()) return;  // stopping, nothing left
            auto job = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lk.unlock();
            job();
            job = nullptr;
            lk.lock();
            --busy_;
            used_since_trim_ = true;
        }
    }

    static constexpr std::chrono::seconds TRIM_AFTER{1};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;
    bool used_since_trim_ = false;
    std::size_t max_;
    bool stopping_ = false;
};

bool known_method(http::verb v) {
    switch (v) {
        case http::verb::get:
        case http::verb::head:
        case http::verb::post:
        case http::verb::put:
        case http::verb::delete_:
        case http::verb::options:
        case http::verb::patch: return true;
        default: return false;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoding; a broken escape stays as it was. In a query, '+' is a blank.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plus_is_space && c == '+') ? ' ' : c;
    }
    return out;
}

// Each pair is split at its first '=': the value is everything after it, checked later as a whole.
void parse_query(std::string_view q, httplib::Params& out) {
    while (!q.empty()) {
        std::size_t amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = percent_decode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
        out.emplace(std::move(key), std::move(value));
    }
}

bool header_safe(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// The answer as it goes on the wire. The server alone frames it (length, connection), and a header
// that would break the framing is left out.
std::string wire_answer(const httplib::Response& res, bool keep, bool head, unsigned version) {
    int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
    out += "\r\n";
    for (const auto& [name, value] : res.headers) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
            beast::iequals(name, "Transfer-Encoding") || !header_safe(name) || !header_safe(value))
            continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    bool bodiless = status == 204 || status == 304 || status < 200;
    if (!bodiless) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (!keep) out += "Connection: close\r\n";
    else if (version == 10) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!head && !bodiless) out += res.body;
    return out;
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

}  // namespace

// Handlers queued on the loop refer to the Impl by address: it outlives the loop's run, and handlers
// still queued when the loop stops are destroyed with it, never run.
struct HttpServer::Impl {
    HttpHandler handler;
    HttpErrorAnswer error_answer;
    HttpServerOptions opts;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopped{false};
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer accept_retry{ioc};
    WorkerPool pool;

    explicit Impl(HttpServerOptions o) : opts(o), pool(o.max_workers) {}

    void accept();
};

namespace {

using Parser = http::request_parser<http::string_body>;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(HttpServer::Impl& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) { ++srv_.connections; }
    ~Session() { --srv_.connections; }

    void start() { read_header(); }

private:
    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.header_limit));
        parser_->body_limit(srv_.opts.body_limit);
        // The wait for the next request on a kept-alive connection, and its header, share one limit.
        stream_.expires_after(srv_.opts.keep_alive);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return fail(ec);
        auto& req = parser_->get();
        if (!known_method(req.method())) return answer_error(400);
        if (auto len = parser_->content_length(); len && *len > srv_.opts.body_limit) return answer_error(413);
        if (parser_->is_done()) return dispatch();
        stream_.expires_after(srv_.opts.request_read);
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(cont), [self = shared_from_this()](beast::error_code e, std::size_t) {
                if (e) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->fail(ec);
                             self->dispatch();
                         });
    }

    // A request that could not be read: answered at once when it was malformed, dropped when the
    // peer went away or fell silent.
    void fail(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
            ec == http::error::partial_message)
            return close();
        if (ec == http::error::header_limit) return answer_error(431);
        if (ec == http::error::body_limit) return answer_error(413);
        answer_error(400);
    }

    // The connection closes after these answers: what the peer still sends of its request is read and
    // dropped for a moment first, or the close would reset the connection and take the answer with it.
    void answer_error(int status) {
        httplib::Response res;
        res.status = status;
        srv_.error_answer(status, res);
        unsigned version = parser_ && parser_->get().version() == 10 ? 10 : 11;
        write_rest(std::make_shared<std::string>(wire_answer(res, false, false, version)), 0, false, true);
    }

    void dispatch() {
        stream_.expires_never();
        auto& in = parser_->get();
        httplib::Request req;
        req.method = std::string(in.method_string());
        req.version = in.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        std::string_view target(in.target().data(), in.target().size());
        req.target = std::string(target);
        std::size_t qpos = target.find('?');
        req.path = percent_decode(target.substr(0, qpos), false);
        if (qpos != std::string_view::npos) parse_query(target.substr(qpos + 1), req.params);
        for (const auto& f : in)
            req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(in.body());
        beast::error_code ec;
        auto remote = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            req.remote_addr = remote.address().to_string();
            req.remote_port = remote.port();
        }
        bool keep = in.keep_alive();
        bool head = in.method() == http::verb::head;
        unsigned version = in.version();
        srv_.pool.submit([self = shared_from_this(), req = std::move(req), keep, head, version]() mutable {
            httplib::Response res;
            try {
                self->srv_.handler(req, res);
            } catch (...) {
                res = httplib::Response{};
                res.status = 500;
                self->srv_.error_answer(500, res);
            }
            keep = keep && !self->srv_.stopped.load();
            auto wire = std::make_shared<std::string>(wire_answer(res, keep, head, version));
            // The loop has nothing pending on this socket while the handler runs, so the answer goes out
            // from here as far as the socket takes it at once: the client is not kept waiting for the loop
            // to wake. Whatever is left the loop writes.
            std::size_t sent = 0;
            bool broken = false;
            int fd = self->stream_.socket().native_handle();
            while (sent < wire->size()) {
                ssize_t n = ::send(fd, wire->data() + sent, wire->size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
                else if (n < 0 && errno == EINTR) continue;
                else {
                    broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
                    break;
                }
            }
            asio::post(self->srv_.ioc, [self, wire, sent, broken, keep] {
                if (broken) return self->close();
                self->write_rest(wire, sent, keep, false);
            });
        });
    }

    // Writes the answer from `sent` on, then reads the next request, closes, or lingers.
    void write_rest(std::shared_ptr<std::string> wire, std::size_t sent, bool keep, bool drain) {
        auto next = [self = shared_from_this(), keep, drain] {
            if (drain) return self->linger();
            if (!keep) return self->close();
            self->read_header();
        };
        if (sent >= wire->size()) return next();
        stream_.expires_after(srv_.opts.write);
        asio::async_write(stream_, asio::buffer(wire->data() + sent, wire->size() - sent),
                          [self = shared_from_this(), wire, next](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              next();
                          });
    }

    void linger() {
        parser_.reset();
        buffer_.clear();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        stream_.expires_after(srv_.opts.linger);
        discard();
    }

    void discard() {
        stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->discard();
        });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }

    HttpServer::Impl& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::array<char, 16 * 1024> discard_{};
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(ioc, [self = this](beast::error_code ec, tcp::socket socket) {
        if (self->stopped) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and the like: try again shortly instead of spinning.
            self->accept_retry.expires_after(std::chrono::milliseconds(50));
            self->accept_retry.async_wait([self](beast::error_code e) {
                if (!e) self->accept();
            });
            return;
        }
        set_cloexec(socket.native_handle());
        if (self->connections.load() >= self->opts.max_connections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Session>(*self, std::move(socket))->start();
        }
        self->accept();
    });
}

HttpServer::HttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpServer::~HttpServer() {
    stop();
    impl_->pool.shutdown();
}

void HttpServer::bind(const std::string& host, int port) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    beast::error_code ec;
    tcp::resolver resolver(impl_->ioc);
    auto results = resolver.resolve(h, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
    tcp::endpoint ep = results.begin()->endpoint();
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) throw std::runtime_error("cannot open a socket: " + ec.message());
    set_cloexec(a.native_handle());
    // Only SO_REUSEADDR: a restart may bind over connections still closing, but a second listener on
    // the same address is refused (no SO_REUSEPORT, which would let two servers share the port).
    a.set_option(asio::socket_base::reuse_address(true), ec);
    a.bind(ep, ec);
    if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
        beast::error_code ignored;
        a.close(ignored);
        if (ec == asio::error::address_in_use) throw PortInUse("port " + std::to_string(port) + " is already in use");
    }
    if (ec) throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + ec.message());
}

int HttpServer::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::run(HttpHandler handler, HttpErrorAnswer error_answer) {
    auto& impl = *impl_;
    impl.handler = std::move(handler);
    impl.error_answer = std::move(error_answer);
    if (!impl.stopped) {
        beast::error_code ec;
        impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) throw std::runtime_error("cannot listen: " + ec.message());
        impl.accept();
        impl.ioc.run();
    }
    beast::error_code ignored;
    impl.acceptor.close(ignored);
    impl.pool.shutdown();
}

void HttpServer::stop() {
    if (impl_->stopped.exchange(true)) return;
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->accept_retry.cancel();
        impl->ioc.stop();
    });
}

}  // namespace tarnwicket::net
