#include "cloud/link_state.h"

#include <pthread.h>
#include <thread>

#include "shell/config.h"
#include "util/context.h"
#include "util/ignored.h"

namespace tarnwicket::cloud {

LinkState::LinkState() : clock_(std::make_shared<const Clock>()) {
    health.update.current = shell::VERSION;
    health.update.latest = shell::VERSION;
}

LinkState::~LinkState() {
    {
        // A polling thread sees its flow gone at its next look and ends.
        std::lock_guard lk(pairing.mu);
        pairing.state.active = false;
    }
    std::unique_lock lk(threads_mu_);
    threads_done_.wait(lk, [this] { return threads_running_ == 0; });
}

void LinkState::set_clock(std::function<double()> now, std::function<void(double)> sleep) {
    auto c = std::make_shared<const Clock>(Clock{std::move(now), std::move(sleep)});
    std::lock_guard lk(clock_mu_);
    clock_ = std::move(c);
}

std::shared_ptr<const LinkState::Clock> LinkState::clock() const {
    std::lock_guard lk(clock_mu_);
    return clock_;
}

void LinkState::start_thread(const char* name, std::function<void()> fn) {
    {
        std::lock_guard lk(threads_mu_);
        ++threads_running_;
    }
    // The count goes down under the lock and the waiter is woken while it is held, so the state is not
    // destroyed before this thread is done with it.
    auto done = [this] {
        std::lock_guard lk(threads_mu_);
        --threads_running_;
        threads_done_.notify_all();
    };
    try {
        std::thread(util::carry_context([name, fn = std::move(fn), done] {
            pthread_setname_np(pthread_self(), name);
            try {
                fn();
            } catch (...) {
                util::note_ignored_error("cloud: a link thread ended with an error");
            }
            done();
        })).detach();
    } catch (...) {
        done();
        throw;
    }
}

LinkState& current_link_state() {
    if (LinkState* bound = util::bound_to_thread<LinkState>()) return *bound;
    static LinkState* process_state = new LinkState;  // never destroyed: a link thread may run at exit
    return *process_state;
}

}  // namespace tarnwicket::cloud
