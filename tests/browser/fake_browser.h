/*
 * Lets a test play the browser behind a BrowserHandle. FakeLauncher creates a FakeBrowserState,
 * gives it to a FakeDriver inside the handle and keeps a second reference in launched. Through
 * that shared state the test can end the browser or make calls fail, and can read what was done to
 * it even after the handle is gone.
 */
#pragma once
// A stand-in for a launched browser: alive until killed, counting what the pool does to it.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "browser/handle.h"

namespace tarnwicket::browser::testing {

struct FakeBrowserState {
    std::atomic<bool> alive{true};
    std::atomic<int> quits{0};
    std::atomic<bool> quit_throws{false};
    std::atomic<bool> move_throws{false};
    // Neither atomic nor guarded by mu, so it has to be set before the state is shared between
    // threads, as FakeLauncher does.
    std::optional<pid_t> pid;
    std::mutex mu;
    std::vector<std::string> calls;  // "restore", "move -32000,-32000", "quit"
    void note(const std::string& c) {
        std::lock_guard lock(mu);
        calls.push_back(c);
    }
    // Returns a copy made under the lock, so the caller can look through it while other threads
    // keep adding calls.
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return calls;
    }
};

class FakeDriver : public BrowserDriver {
public:
    explicit FakeDriver(std::shared_ptr<FakeBrowserState> s) : s_(std::move(s)) {}
    std::string url() const override {
        // Clearing alive makes this query throw, which is how the fake shows a dead browser.
        if (!s_->alive) throw std::runtime_error("browser gone");
        return "about:blank";
    }
    std::optional<pid_t> pid() const override { return s_->pid; }
    void restore_window() const override { s_->note("restore"); }
    void move_window(int left, int top) const override {
        // Noted before the possible throw, so a failed move still appears in calls.
        s_->note("move " + std::to_string(left) + "," + std::to_string(top));
        if (s_->move_throws) throw std::runtime_error("no window");
    }
    void quit() const override {
        s_->note("quit");
        ++s_->quits;
        // Cleared before the possible throw: a quit that reports failure still leaves the browser
        // dead.
        s_->alive = false;
        if (s_->quit_throws) throw std::runtime_error("quit failed");
    }

private:
    std::shared_ptr<FakeBrowserState> s_;
};

// A launch recipe that makes fake browsers with pids first_pid, first_pid + 1, ... and keeps them.
struct FakeLauncher {
    // A copied launcher counts and records on its own, so a test that wants to read launched must
    // hand it over by reference.
    pid_t next_pid = 700001;
    std::vector<std::shared_ptr<FakeBrowserState>> launched;
    BrowserHandle operator()() {
        auto s = std::make_shared<FakeBrowserState>();
        s->pid = next_pid++;
        launched.push_back(s);
        return BrowserHandle(std::make_shared<FakeDriver>(s));
    }
};

}  // namespace tarnwicket::browser::testing
