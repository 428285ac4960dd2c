#pragma once
// The distributed fetch worker: every tick it claims one fetch task at a time from the cloud's
// coordinator, fetches that account locally and completes the task with the account's newest items
// (or an error), echoing the task's fencing token on every call about it. Fetches of one platform are
// paced with a random gap, and a platform that keeps failing cools down for a doubling time.
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

struct WorkerSettings {
    long long tick_budget = 20;      // WORKER_TICK_BUDGET
    long long report_window = 30;    // WORKER_REPORT_WINDOW
    double min_gap_sec = 8;          // WORKER_PLATFORM_MIN_GAP_SEC
    double max_gap_sec = 18;         // WORKER_PLATFORM_MAX_GAP_SEC
    long long circuit_fails = 3;     // WORKER_CIRCUIT_FAILS
    double circuit_base_sec = 600;   // WORKER_CIRCUIT_BASE_SEC
    double circuit_max_sec = 7200;   // WORKER_CIRCUIT_MAX_SEC
    long long fetch_page_size = 10;  // FETCH_PAGE_SIZE

    static WorkerSettings from_environment();
};

// One tick: {processed, failed, skipped}, or {skipped: "not_configured"}. A budget of 0 or less uses
// the configured one. Never throws.
nlohmann::ordered_json run_tick(long long budget = 0);

// When the platform's cool-down ends (Unix seconds; 0 when none) and its consecutive failures.
double platform_cooldown_until(const std::string& platform);
long long platform_fail_count(const std::string& platform);

}  // namespace tarnwicket::cloud
