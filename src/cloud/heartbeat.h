#pragma once
// The heartbeat the scheduler sends every minute (login states, the last day's fetch outcomes, the
// machine's capacity), the update status it brings back, and the probe of the user's plan for the
// local fetch interval.
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

inline constexpr long long PLAN_INTERVAL_MIN = 600;
inline constexpr long long PLAN_INTERVAL_MAX = 86400;

// {cpu_cores, memory_gb, os, max_concurrent, power_mode}; also the fetch worker's capacity report.
nlohmann::ordered_json system_info();

// {last_fetch_at, success_24h, failure_24h} of fetch-log records (newest first) as seen at `now`
// (Unix seconds). A record counts as recent when its `ts` (a UTC time, first 19 characters) lies
// after now - 86400; one that does not parse is not recent.
nlohmann::ordered_json fetch_logs_summary(const nlohmann::ordered_json& records, long long now);

// {platforms, client_version, system, fetch_logs_summary}.
nlohmann::ordered_json heartbeat_body();

// The scheduler's heartbeat job: does nothing unless the link is configured; records the outcome in
// the health record and the update status. Never throws.
void send_heartbeat();

// The fetch interval the user's plan asks for (clamped to 600 ... 86400), else FETCH_INTERVAL_SECONDS.
// Never throws.
long long get_dynamic_fetch_interval();

}  // namespace tarnwicket::cloud
