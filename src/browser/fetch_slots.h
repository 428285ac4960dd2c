#pragma once
// Fetch slots: a bound on one server's concurrent browser work, plus one re-entrant lock per platform so
// that one platform's profile is never driven by two fetches at once. The platform lock is taken before
// the slot, so work queued behind a busy platform does not hold a slot while it waits.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwicket::browser {

// FETCH_MAX_PARALLEL (a whole number, at least 1) when set; else min(cpus - 1, (GiB - 1.5) / 0.7, 3),
// at least 1. `env_value` is the variable's text, `cpus` 0 when unknown, `memory_bytes` nothing when
// unknown.
int compute_max_parallel_fetch(const std::optional<std::string>& env_value, unsigned cpus,
                               std::optional<uint64_t> memory_bytes);

// MAX_PARALLEL_FETCH: the number of fetch slots on this machine for `setting`, the text of
// FETCH_MAX_PARALLEL in a server's configuration (read after .env, so a value given only there counts).
int max_parallel_fetch(const std::optional<std::string>& setting);

// One set of platform locks and slots. Each server's core owns one; tests build their own.
class FetchGate {
public:
    explicit FetchGate(int slots);
    FetchGate(const FetchGate&) = delete;
    FetchGate& operator=(const FetchGate&) = delete;

    // Holds a platform lock (when one was taken) and a slot until it goes. It must be released on the
    // thread that entered, like any lock.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept;
        Guard& operator=(Guard&& o) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        void release();

    private:
        friend class FetchGate;
        FetchGate* gate_ = nullptr;
        std::recursive_timed_mutex* platform_lock_ = nullptr;
        bool has_slot_ = false;
    };

    // Takes the platform's lock (when `platform` is given), then a slot, each waiting at most
    // `timeout_seconds` (nothing: without limit). Throws TimeoutError naming which wait ran out; nothing
    // stays held then.
    Guard enter(std::optional<double> timeout_seconds, const std::optional<std::string>& platform);

    int slots() const { return slots_; }
    int free_slots() const;

private:
    std::recursive_timed_mutex& platform_lock(const std::string& platform);
    bool acquire_slot(std::optional<double> timeout_seconds);
    void release_slot();

    const int slots_;
    std::mutex locks_mu_;
    std::map<std::string, std::unique_ptr<std::recursive_timed_mutex>> locks_;
    mutable std::mutex slot_mu_;
    std::condition_variable slot_cv_;
    int free_ = 0;
};

// The gate bound to this thread (the core of the server it works for, util/context.h), else the
// process's own, sized from the process's configuration at its first use.
FetchGate& current_fetch_gate();

// current_fetch_gate().enter(timeout, platform).
FetchGate::Guard fetch_lock(std::optional<double> timeout_seconds = 300.0,
                            const std::optional<std::string>& platform = std::nullopt);

}  // namespace tarnwicket::browser
