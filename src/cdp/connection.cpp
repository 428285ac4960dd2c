// The only translation unit that includes Beast: it compiles slowly, and nothing else needs it.
#include "cdp/connection.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tarnwicket::cdp {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Shared by the thread blocked in call() and the io thread that completes it, with its fields read
// and written under the connection's mu_. The outcome starts as ok, so a successful answer only
// has to store its result and set done.
struct Waiter {
    std::condition_variable cv;
    bool done = false;
    enum class Outcome { ok, error, gone } outcome = Outcome::ok;
    json result;
    std::string error_text;
    int error_code = 0;
};

// All socket work happens on one thread running the io_context: Beast's stream is not thread-safe,
// and with one reader and one writer chain on the same thread, control frames the read side answers
// can never interleave with a data frame being written. Callers hand messages over with post() and
// wait on their waiter's condition variable, so the command path has no polling anywhere.
class BeastConnection final : public Connection {
public:
    BeastConnection() : ws_(ioc_) {}
    // The destructor joins the io thread through close(), so the last reference must not be
    // dropped on that thread, for example inside a handler or close callback.
    ~BeastConnection() override { close(); }

    void connect(const std::string& host, uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
        error_code addr_ec;
        auto addr = net::ip::make_address(host, addr_ec);
        if (addr_ec) throw CdpError("DevTools host is not an IP address: " + host);
        tcp::endpoint ep(addr, port);
        std::optional<error_code> result;
        auto& lowest = beast::get_lowest_layer(ws_);
        lowest.expires_after(limit);
        lowest.async_connect(ep, [&](error_code ec) {
            if (ec) { result = ec; return; }
            lowest.socket().set_option(tcp::no_delay(true), ec);
            // From here on the websocket's own timeouts apply; the tcp_stream's must be off.
            lowest.expires_never();
            websocket::stream_base::timeout opt{};
            opt.handshake_timeout = limit;
            // A browser with nothing to report may stay silent for any length of time, so silence
            // must not end the connection.
            opt.idle_timeout = websocket::stream_base::none();
            opt.keep_alive_pings = false;
            ws_.set_option(opt);
            // 1024 * 1024 * 1024 bytes is 1 GiB. A larger message fails the read, and that closes
            // the whole connection.
            ws_.read_message_max(1024ull * 1024 * 1024);
            ws_.auto_fragment(false);
            ws_.async_handshake(host + ":" + std::to_string(port), path, [&](error_code hec) { result = hec; });
        });
        // Returns when no asynchronous work is left, so the completion handlers above may capture
        // this function's locals by reference.
        ioc_.run();
        if (!result) result = net::error::timed_out;
        if (*result) {
            throw CdpError("cannot open DevTools socket ws://" + host + ":" + std::to_string(port) + path + ": " +
                           result->message());
        }
        ws_.text(true);
        // An io_context that ran out of work stays stopped; without the restart, run() on the new
        // thread would return at once.
        ioc_.restart();
        work_.emplace(net::make_work_guard(ioc_));
        // The first read is queued before the thread exists, so two threads never touch the stream
        // at the same time.
        do_read();
        thread_ = std::thread([this] { ioc_.run(); });
    }

    json call(const std::string& method, const json& params, const std::string& session_id,
              std::chrono::milliseconds limit) override {
        auto waiter = std::make_shared<Waiter>();
        int64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
        json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
        if (!session_id.empty()) msg["sessionId"] = session_id;
        // Invalid UTF-8 in the parameters becomes replacement characters; the default error
        // handler would throw here instead.
        std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
        {
            // The waiter is registered before the message is posted, so even the fastest answer
            // finds it. Testing closed_ under the same lock that shut() takes means a command is
            // either refused here or failed by shut(), and cannot be left waiting in between.
            std::lock_guard lk(mu_);
            if (closed_) throw BrowserGone("browser connection is closed (" + method + ")");
            pending_.emplace(id, waiter);
        }
        net::post(ioc_, [this, text = std::move(text)]() mutable {
            if (closed_flag_io_) return;
            wqueue_.push_back(std::move(text));
            // A size of 1 means the queue was empty and no write is running. If three messages are
            // posted in quick succession, the first starts the write, and the others see sizes 2
            // and 3 and are sent in turn by the completion handler.
            if (wqueue_.size() == 1) do_write();
        });
        std::unique_lock lk(mu_);
        // The predicate covers spurious wake-ups and an answer that came before the wait began. A
        // timeout only abandons the waiter: the browser may still carry out the command, and its
        // late answer is ignored in dispatch().
        if (!waiter->cv.wait_for(lk, limit, [&] { return waiter->done; })) {
            pending_.erase(id);
            throw Timeout(method + " got no answer within " + std::to_string(limit.count()) + " ms");
        }
        switch (waiter->outcome) {
        case Waiter::Outcome::ok: return std::move(waiter->result);
        case Waiter::Outcome::error:
            throw ProtocolError(method + " failed: " + waiter->error_text, waiter->error_code);
        case Waiter::Outcome::gone: break;
        }
        throw BrowserGone("browser connection closed while waiting for " + method);
    }

    // Takes the mutex that dispatch() holds while handlers run, so neither this nor unsubscribe()
    // may be called from inside an event handler.
    uint64_t subscribe(const std::string& session_id, EventHandler handler) override {
        std::lock_guard lk(handlers_mu_);
        uint64_t token = next_token_++;
        handlers_.emplace(token, Subscription{session_id, std::move(handler)});
        return token;
    }

    void unsubscribe(uint64_t token) override {
        std::lock_guard lk(handlers_mu_);
        handlers_.erase(token);
    }

    void on_close(std::function<void()> fn) override {
        {
            std::lock_guard lk(mu_);
            if (!closed_) {
                close_callbacks_.push_back(std::move(fn));
                return;
            }
        }
        // Already closed: the callback runs on the calling thread, with mu_ released so that it
        // can call is_open().
        fn();
    }

    bool is_open() const override {
        std::lock_guard lk(mu_);
        return !closed_;
    }

    void close() override {
        std::lock_guard lk(close_mu_);
        // Not joinable means that connect() never got as far as starting the thread, or that an
        // earlier close() has already joined it.
        if (!thread_.joinable()) return;
        assert(std::this_thread::get_id() != thread_.get_id());
        // If the loop has already stopped after a socket error, this handler never runs and the
        // join simply returns.
        net::post(ioc_, [this] { shut(net::error::operation_aborted); });
        thread_.join();
        // Whatever was still queued when the loop stopped is dropped with the io_context; the
        // pending commands were already failed in shut().
    }

private:
    struct Subscription {
        std::string session;
        EventHandler handler;
    };

    void do_read() {
        ws_.async_read(rbuf_, [this](error_code ec, std::size_t) {
            if (ec) { shut(ec); return; }
            auto data = rbuf_.cdata();
            const char* p = static_cast<const char*>(data.data());
            json msg = json::parse(p, p + data.size(), nullptr, false);
            // The parsed message owns its data, so the buffer can be emptied; otherwise the next
            // message would be appended behind this one.
            rbuf_.consume(rbuf_.size());
            if (!msg.is_discarded() && msg.is_object()) dispatch(msg);
            do_read();
        });
    }

    void do_write() {
        // The buffer only points at the front string, so that string stays queued until the write
        // completes. Appending to a deque does not move its existing elements.
        ws_.async_write(net::buffer(wqueue_.front()), [this](error_code ec, std::size_t) {
            if (ec) { shut(ec); return; }
            wqueue_.pop_front();
            if (!wqueue_.empty()) do_write();
        });
    }

    void dispatch(json& msg) {
        auto id_it = msg.find("id");
        if (id_it != msg.end() && id_it->is_number_integer()) {
            int64_t id = id_it->get<int64_t>();
            std::lock_guard lk(mu_);
            auto it = pending_.find(id);
            if (it == pending_.end()) return;  // its caller gave up waiting
            auto& w = *it->second;
            if (auto err = msg.find("error"); err != msg.end()) {
                w.outcome = Waiter::Outcome::error;
                w.error_text = err->value("message", std::string("unknown error"));
                if (err->contains("data") && (*err)["data"].is_string()) w.error_text += ": " + (*err)["data"].get<std::string>();
                w.error_code = err->value("code", 0);
            } else if (auto res = msg.find("result"); res != msg.end()) {
                w.result = std::move(*res);
            } else {
                w.result = json::object();
            }
            w.done = true;
            w.cv.notify_one();
            pending_.erase(it);
            return;
        }
        auto method_it = msg.find("method");
        if (method_it == msg.end() || !method_it->is_string()) return;
        std::string session;
        // Without a sessionId the name stays empty, which matches subscribers to the browser's own
        // events.
        if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) session = s->get<std::string>();
        static const json empty = json::object();
        auto params_it = msg.find("params");
        const json& params = params_it != msg.end() ? *params_it : empty;
        const std::string& method = method_it->get_ref<const std::string&>();
        // Held while the handlers run, so unsubscribe() returning means its handler is done for good.
        std::lock_guard lk(handlers_mu_);
        for (auto& [token, sub] : handlers_) {
            if (sub.session == session) sub.handler(method, params);
        }
    }

    // Runs on the io thread only, once: the socket is finished, every waiter learns it now rather
    // than at its time limit.
    void shut(error_code) {
        // A failed read, a failed write and close() can each lead here; the first one does the
        // work.
        if (closed_flag_io_) return;
        closed_flag_io_ = true;
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            for (auto& [id, w] : pending_) {
                w->outcome = Waiter::Outcome::gone;
                w->done = true;
                w->cv.notify_one();
            }
            pending_.clear();
            // Taken out under the lock but run after it is released, because a callback that calls
            // is_open() or on_close() locks mu_ again.
            callbacks.swap(close_callbacks_);
        }
        for (auto& cb : callbacks) cb();
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
        wqueue_.clear();
        work_.reset();
        ioc_.stop();
    }

    net::io_context ioc_;
    // Declared after ioc_, which it is built on, so it is also destroyed first.
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer rbuf_;
    std::deque<std::string> wqueue_;  // io thread only
    // The io thread's own copy of closed_, readable there without taking mu_.
    bool closed_flag_io_ = false;     // io thread only
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
    std::thread thread_;
    std::mutex close_mu_;

    mutable std::mutex mu_;  // pending_, closed_, close_callbacks_
    bool closed_ = false;
    std::unordered_map<int64_t, std::shared_ptr<Waiter>> pending_;
    std::vector<std::function<void()>> close_callbacks_;
    std::atomic<int64_t> next_id_{1};

    std::mutex handlers_mu_;
    std::map<uint64_t, Subscription> handlers_;
    uint64_t next_token_ = 1;
};

}  // namespace

std::shared_ptr<Connection> Connection::open(const std::string& host, uint16_t port, const std::string& path,
                                             std::chrono::milliseconds limit) {
    auto c = std::make_shared<BeastConnection>();
    c->connect(host, port, path, limit);
    return c;
}

}  // namespace tarnwicket::cdp
