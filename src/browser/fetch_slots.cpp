#include "browser/fetch_slots.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "browser/process_inspector.h"
#include "shell/config.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::browser {

int compute_max_parallel_fetch(const std::optional<std::string>& env_value, unsigned cpus,
                               std::optional<uint64_t> memory_bytes) {
    if (env_value && !env_value->empty()) {
        if (auto n = util::parse_int(*env_value)) return static_cast<int>(std::clamp<long long>(*n, 1, 1 << 20));
    }
    long long by_cpu = std::max<long long>(static_cast<long long>(cpus == 0 ? 1 : cpus) - 1, 1);
    long long by_mem = by_cpu;
    if (memory_bytes) {
        double gib = static_cast<double>(*memory_bytes) / (1024.0 * 1024.0 * 1024.0);
        by_mem = std::max<long long>(static_cast<long long>(std::trunc((gib - 1.5) / 0.7)), 1);
    }
    return static_cast<int>(std::max<long long>(std::min({by_cpu, by_mem, 3LL}), 1));
}

namespace {
// The time-out as a person wrote it: 300 -> "300", 0.5 -> "0.5".
std::string seconds_text(double s) { return fmt::format("{}", s); }
}  // namespace

int max_parallel_fetch(const std::optional<std::string>& setting) {
    return compute_max_parallel_fetch(setting, machine_logical_cpus(), machine_total_memory());
}

FetchGate::FetchGate(int slots) : slots_(std::max(slots, 1)), free_(std::max(slots, 1)) {}

int FetchGate::free_slots() const {
    std::lock_guard lock(slot_mu_);
    return free_;
}

std::recursive_timed_mutex& FetchGate::platform_lock(const std::string& platform) {
    std::lock_guard lock(locks_mu_);
    auto& slot = locks_[platform];
    if (!slot) slot = std::make_unique<std::recursive_timed_mutex>();
    return *slot;
}

bool FetchGate::acquire_slot(std::optional<double> timeout_seconds) {
    std::unique_lock lock(slot_mu_);
    auto ready = [this] { return free_ > 0; };
    if (!timeout_seconds) {
        slot_cv_.wait(lock, ready);
    } else if (!slot_cv_.wait_for(lock, std::chrono::duration<double>(std::max(*timeout_seconds, 0.0)), ready)) {
        return false;
    }
    --free_;
    return true;
}

void FetchGate::release_slot() {
    {
        std::lock_guard lock(slot_mu_);
        ++free_;
    }
    slot_cv_.notify_one();
}

FetchGate::Guard FetchGate::enter(std::optional<double> timeout_seconds, const std::optional<std::string>& platform) {
    Guard g;
    g.gate_ = this;
    if (platform) {
        auto& m = platform_lock(*platform);
        if (!timeout_seconds) {
            m.lock();
        } else if (!m.try_lock_for(std::chrono::duration<double>(std::max(*timeout_seconds, 0.0)))) {
            throw TimeoutError("fetch_lock(platform=" + *platform + ") timeout after " + seconds_text(*timeout_seconds) +
                               "s");
        }
        g.platform_lock_ = &m;
    }
    if (!acquire_slot(timeout_seconds)) {
        g.release();  // gives the platform lock back
        throw TimeoutError("fetch_lock semaphore timeout after " + seconds_text(*timeout_seconds) + "s");
    }
    g.has_slot_ = true;
    return g;
}

FetchGate::Guard::Guard(Guard&& o) noexcept
    : gate_(o.gate_), platform_lock_(o.platform_lock_), has_slot_(o.has_slot_) {
    o.gate_ = nullptr;
    o.platform_lock_ = nullptr;
    o.has_slot_ = false;
}

FetchGate::Guard& FetchGate::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        release();
        gate_ = o.gate_;
        platform_lock_ = o.platform_lock_;
        has_slot_ = o.has_slot_;
        o.gate_ = nullptr;
        o.platform_lock_ = nullptr;
        o.has_slot_ = false;
    }
    return *this;
}

FetchGate::Guard::~Guard() { release(); }

void FetchGate::Guard::release() {
    // The slot first, then the platform lock: the reverse of taking them.
    if (has_slot_ && gate_) gate_->release_slot();
    has_slot_ = false;
    if (platform_lock_) platform_lock_->unlock();
    platform_lock_ = nullptr;
    gate_ = nullptr;
}

FetchGate& current_fetch_gate() {
    if (FetchGate* bound = util::bound_to_thread<FetchGate>()) return *bound;
    // Never destroyed: detached threads may still leave a fetch while the program exits. Sized with
    // nothing bound, so a server's configuration bound to this thread cannot size the process's gate.
    static FetchGate* process_gate = [] {
        util::ContextScope nothing_bound(util::ContextSlots{});
        return new FetchGate(max_parallel_fetch(shell::config().FETCH_MAX_PARALLEL));
    }();
    return *process_gate;
}

FetchGate::Guard fetch_lock(std::optional<double> timeout_seconds, const std::optional<std::string>& platform) {
    return current_fetch_gate().enter(timeout_seconds, platform);
}

}  // namespace tarnwicket::browser
