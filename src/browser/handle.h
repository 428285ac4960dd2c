#pragma once
// The browser handle launch sites and the pool hand out. It shares ownership of one launched browser;
// copies are the same handle. A pooled handle is shielded: its quit and close only hand it back to the
// pool, and the real quit stays with the pool.
//
// Page operations go through operator-> (the DevTools page operations, which offer no quit), so a
// holder cannot quit a pooled browser behind the pool's back.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "cdp/browser.h"

namespace tarnwicket::browser {

// What the pool needs of a launched browser. The real one drives a cdp::Browser; tests give fakes.
class BrowserDriver {
public:
    virtual ~BrowserDriver() = default;
    // The current URL; throws once the browser is gone (this is the liveness test).
    virtual std::string url() const = 0;
    virtual std::optional<pid_t> pid() const = 0;
    virtual void restore_window() const = 0;
    virtual void move_window(int left, int top) const = 0;
    virtual void quit() const = 0;
    // The DevTools browser behind it; nullptr for a driver that has none.
    virtual const cdp::Browser* devtools() const { return nullptr; }
};

std::shared_ptr<BrowserDriver> cdp_driver(std::shared_ptr<cdp::Browser> browser);

class BrowserHandle {
public:
    BrowserHandle() = default;
    // Wraps a launched DevTools browser (what the launch recipes return).
    BrowserHandle(std::shared_ptr<cdp::Browser> browser);  // NOLINT: implicit on purpose
    explicit BrowserHandle(std::shared_ptr<BrowserDriver> driver);

    explicit operator bool() const { return state_ != nullptr; }
    // Same launched browser.
    bool operator==(const BrowserHandle& o) const { return state_ == o.state_; }

    // Page operations of the browser's current tab. Throws std::logic_error for a driver without a
    // DevTools browser, and BrowserGone-style errors like every call once the browser is gone.
    const cdp::PageHandle* operator->() const;
    const cdp::PageHandle& page() const { return *operator->(); }

    std::string url() const;
    std::optional<pid_t> pid() const;
    void restore_window() const;
    void move_window(int left, int top) const;
    cdp::Tab new_tab(const std::string& url = "about:blank") const;
    cdp::json command(const std::string& method, const cdp::json& params = cdp::json::object(),
                      const std::string& session_id = {}) const;

    // Ends the use of the browser: a pooled handle goes back to the pool (the browser keeps running),
    // any other is quit. close() is the same for the browser's own tab.
    void quit() const;
    void close() const;

    bool shielded() const;

private:
    friend struct PoolAccess;
    struct State {
        std::shared_ptr<BrowserDriver> driver;
        mutable std::mutex mu;
        std::function<void()> shielded_quit;
        std::function<void()> shielded_close;
    };
    const BrowserDriver& driver() const;
    // Replaces quit and close once; later calls change nothing and return false.
    bool shield(std::function<void()> on_quit, std::function<void()> on_close) const;
    void real_quit() const;

    std::shared_ptr<State> state_;
};

// Ends the use of a handle when the scope ends, however it ends: a return, a wall's error, a lost
// browser, so a pooled handle always goes back to the pool. A quit that fails is noted under `where`
// and never thrown from the destructor, so it cannot hide the error that ended the run.
class QuitOnExit {
public:
    QuitOnExit(const BrowserHandle& handle, const char* where) : handle_(handle), where_(where) {}
    ~QuitOnExit();
    QuitOnExit(const QuitOnExit&) = delete;
    QuitOnExit& operator=(const QuitOnExit&) = delete;

private:
    const BrowserHandle& handle_;
    const char* where_;
};

}  // namespace tarnwicket::browser
