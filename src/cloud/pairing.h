#pragma once
// Device pairing: the client asks the cloud for a device code and a pairing page, opens the page in
// the user's browser, and polls until the user has confirmed the code there; the cloud then hands out
// the client token, which goes straight into the settings together with the endpoint. One flow at a
// time per link state (cloud/link_state.h).
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

inline constexpr long long PAIR_TIMEOUT_SEC = 600;
inline constexpr double PAIR_POLL_GAP_SEC = 3;

struct PairState {
    bool active = false;
    std::string code;
    std::string pair_url;
    std::string status = "idle";  // idle, waiting, confirmed, expired, error
    std::string message;
    long long started_at = 0;
};
nlohmann::ordered_json to_json(const PairState& s);

// The endpoint as the user typed it: blanks and trailing "/" removed, "https://" put in front when it
// names no scheme; "" when nothing is left.
std::string normalize_pair_endpoint(const std::string& text);

// Starts a flow and returns at once (the polling runs on its own thread); while one is active, returns
// its state and calls nothing.
PairState start_pair(const std::string& endpoint, long long timeout_sec = PAIR_TIMEOUT_SEC);
PairState get_state();
PairState cancel_pair();

}  // namespace tarnwicket::cloud
