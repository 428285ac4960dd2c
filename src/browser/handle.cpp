#include "browser/handle.h"

#include <stdexcept>

#include "util/ignored.h"

namespace tarnwicket::browser {

namespace {

class CdpDriver : public BrowserDriver {
public:
    explicit CdpDriver(std::shared_ptr<cdp::Browser> b) : b_(std::move(b)) {}
    std::string url() const override { return b_->url(); }
    std::optional<pid_t> pid() const override { return b_->pid(); }
    void restore_window() const override { b_->restore_window(); }
    void move_window(int left, int top) const override { b_->move_window(left, top); }
    void quit() const override { b_->quit(); }
    const cdp::Browser* devtools() const override { return b_.get(); }

private:
    std::shared_ptr<cdp::Browser> b_;
};

}  // namespace

std::shared_ptr<BrowserDriver> cdp_driver(std::shared_ptr<cdp::Browser> browser) {
    if (!browser) throw std::invalid_argument("no browser to wrap");
    return std::make_shared<CdpDriver>(std::move(browser));
}

BrowserHandle::BrowserHandle(std::shared_ptr<cdp::Browser> browser) : BrowserHandle(cdp_driver(std::move(browser))) {}

BrowserHandle::BrowserHandle(std::shared_ptr<BrowserDriver> driver) {
    if (!driver) throw std::invalid_argument("no browser driver");
    state_ = std::make_shared<State>();
    state_->driver = std::move(driver);
}

const BrowserDriver& BrowserHandle::driver() const {
    if (!state_) throw std::logic_error("empty browser handle");
    return *state_->driver;
}

const cdp::PageHandle* BrowserHandle::operator->() const {
    const cdp::Browser* b = driver().devtools();
    if (!b) throw std::logic_error("this browser handle has no DevTools page");
    return b;
}

std::string BrowserHandle::url() const { return driver().url(); }
std::optional<pid_t> BrowserHandle::pid() const { return driver().pid(); }
void BrowserHandle::restore_window() const { driver().restore_window(); }
void BrowserHandle::move_window(int left, int top) const { driver().move_window(left, top); }

cdp::Tab BrowserHandle::new_tab(const std::string& url) const {
    const cdp::Browser* b = driver().devtools();
    if (!b) throw std::logic_error("this browser handle has no DevTools page");
    return b->new_tab(url);
}

cdp::json BrowserHandle::command(const std::string& method, const cdp::json& params, const std::string& session_id) const {
    const cdp::Browser* b = driver().devtools();
    if (!b) throw std::logic_error("this browser handle has no DevTools page");
    return b->command(method, params, session_id);
}

bool BrowserHandle::shielded() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return static_cast<bool>(state_->shielded_quit);
}

bool BrowserHandle::shield(std::function<void()> on_quit, std::function<void()> on_close) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->shielded_quit) return false;
    state_->shielded_quit = std::move(on_quit);
    state_->shielded_close = std::move(on_close);
    return true;
}

void BrowserHandle::quit() const {
    std::function<void()> fn;
    if (state_) {
        std::lock_guard lock(state_->mu);
        fn = state_->shielded_quit;
    }
    if (fn) {
        fn();
        return;
    }
    real_quit();
}

void BrowserHandle::close() const {
    std::function<void()> fn;
    if (state_) {
        std::lock_guard lock(state_->mu);
        fn = state_->shielded_close;
    }
    if (fn) {
        fn();
        return;
    }
    // The browser's own tab is its only window: closing it ends the browser.
    real_quit();
}

void BrowserHandle::real_quit() const { driver().quit(); }

QuitOnExit::~QuitOnExit() {
    try {
        handle_.quit();
    } catch (...) {
        util::note_ignored_error(where_);
    }
}

}  // namespace tarnwicket::browser
