#pragma once
// What the cloud link of one server keeps in memory: its health and update status, the push back-off,
// the instant-push throttle and the remembered push preferences, the remembered client-me answer, the
// pairing flow, the fetch worker's settings and per-platform pacing, and the link's clock. The
// assembly's core owns one and binds it to the threads that work for its server (util/context.h);
// with nothing bound the process's own is used. A fresh one is healthy-but-never-connected, without a
// back-off, a cache or a flow, reads the worker settings from the environment at the first tick and
// keeps the real time.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/health.h"
#include "cloud/pairing.h"
#include "cloud/worker.h"

namespace tarnwicket::cloud {

class LinkState {
public:
    LinkState();
    // Ends the pairing flow and waits for the link's own threads (the pairing poll, the instant push)
    // started under this state, so none of them outlives what it works on.
    ~LinkState();
    LinkState(const LinkState&) = delete;
    LinkState& operator=(const LinkState&) = delete;

    // Replaces the clock and the sleep the link reads; empty functions mean the real ones.
    void set_clock(std::function<double()> now, std::function<void(double)> sleep = {});

    struct Clock {
        std::function<double()> now;
        std::function<void(double)> sleep;
    };
    std::shared_ptr<const Clock> clock() const;

    struct Health {
        std::mutex mu;
        HealthSnapshot link;
        std::mutex update_mu;
        UpdateStatus update;
    } health;

    struct Push {
        // Written without a lock by design (a lost update costs one extra request); atomic keeps it defined.
        std::atomic<double> backoff_until{0};
        std::mutex instant_mu;
        double last_instant = 0;
        std::mutex prefs_mu;
        double prefs_at = 0;
        std::optional<nlohmann::json> prefs;
    } push;

    struct ClientMe {
        std::mutex mu;
        double at = 0;
        std::optional<nlohmann::json> answer;
    } client_me;

    struct Pairing {
        std::mutex mu;
        PairState state;
    } pairing;

    // Only the worker-tick job writes this (one tick at a time); the lock keeps other reads defined.
    struct Worker {
        struct Platform {
            double last_fetch = 0;
            bool fetched = false;
            long long fails = 0;
            double cooldown_until = 0;
        };
        std::mutex mu;
        std::optional<WorkerSettings> settings;  // read from the environment at the first use when empty
        std::map<std::string, Platform> platforms;
        std::mt19937_64 rng{std::random_device{}()};
    } worker;

    // Runs `fn` on a detached thread named `name` that carries the caller's bindings; this state waits
    // for it before it goes.
    void start_thread(const char* name, std::function<void()> fn);

private:
    mutable std::mutex clock_mu_;
    std::shared_ptr<const Clock> clock_;
    std::mutex threads_mu_;
    std::condition_variable threads_done_;
    int threads_running_ = 0;
};

LinkState& current_link_state();

}  // namespace tarnwicket::cloud
