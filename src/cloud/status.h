#pragma once
// What the web UI is shown of the cloud link: the status summary, the connectivity self-test and the
// contribution credits. None of them fails because of the cloud; each answers with defaults or a
// message instead.
#include <optional>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

inline constexpr double CLIENT_ME_TTL_SEC = 300;

// GET /api/client/me on the stored endpoint, remembered for 300 s. A new token in the answer replaces
// the stored one. Nothing on any failure (the cache stays as it was). The remembered answer never
// holds the new token.
std::optional<nlohmann::json> client_me_cached();

nlohmann::ordered_json cloud_status();
nlohmann::ordered_json cloud_test();
nlohmann::ordered_json cloud_credits();

}  // namespace tarnwicket::cloud
