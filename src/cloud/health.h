#pragma once
// The cloud link's health (connected, configured, the last failure) and the client's update status
// as the heartbeat answers tell it. One record of each per link state (cloud/link_state.h), each under
// its own lock.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

// A link is "connected" for this long after its last successful contact.
inline constexpr long long CONNECT_STALE_SEC = 180;
inline constexpr size_t LAST_ERROR_MAX_CHARS = 200;

struct HealthSnapshot {
    long long last_ok_at = 0;       // 0: never
    long long last_attempt_at = 0;
    std::string last_error;         // "" after a success
    long long fail_streak = 0;
    bool auth_failed = false;       // a 401/403 since the last success
    bool connected = false;
    std::optional<long long> stale_sec;  // nothing when never connected
};

// Who records: a heartbeat (both), and a 401/403 of an item push or a task claim (failures).
void record_ok();
void record_fail(const std::string& error, bool auth = false);
HealthSnapshot snapshot();
nlohmann::ordered_json to_json(const HealthSnapshot& s);

struct UpdateStatus {
    std::string current;
    std::string latest;
    std::string min_supported;
    std::string download_url;
    bool update_available = false;
    bool below_min = false;
};

// Empty values change nothing.
void update_from_heartbeat(const std::string& latest = "", const std::string& min_supported = "",
                           const std::string& download_url = "");
UpdateStatus get_status();
nlohmann::ordered_json to_json(const UpdateStatus& s);

// a < b, segment by segment: each segment's digits read as one whole number (none: 0), the shorter
// list padded with zeros. So 0.2.9 < 0.2.10, 0.2.22 == 0.2.22.0, and "0-beta3" reads as 3.
bool version_less(const std::string& a, const std::string& b);

// The text the user sees for a recorded failure: it names the kind of trouble, never a host, a port
// or a trace.
std::string friendly_cloud_error(const std::string& last_error);

}  // namespace tarnwicket::cloud
