#include "cloud/clock.h"

#include <memory>
#include <mutex>
#include <thread>

namespace tarnwicket::cloud {

namespace {

struct Clock {
    std::function<double()> now;
    std::function<void(double)> sleep;
};

std::mutex g_mu;
std::shared_ptr<const Clock> g_clock = std::make_shared<const Clock>();

std::shared_ptr<const Clock> current() {
    std::lock_guard lk(g_mu);
    return g_clock;
}

}  // namespace

double now_seconds() {
    auto c = current();
    if (c->now) return c->now();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

long long now_unix() { return static_cast<long long>(now_seconds()); }

void sleep_seconds(double seconds) {
    if (seconds <= 0) return;
    auto c = current();
    if (c->sleep) return c->sleep(seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void set_clock_for_tests(std::function<double()> now, std::function<void(double)> sleep) {
    auto c = std::make_shared<const Clock>(Clock{std::move(now), std::move(sleep)});
    std::lock_guard lk(g_mu);
    g_clock = std::move(c);
}

}  // namespace tarnwicket::cloud
