#pragma once
// The steps every end-to-end source test takes through a running server as a new user does: paste a
// creator's address, fetch the account, read the timeline and the newest fetch-log record.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace tarnwicket::testing {

struct PastedAccount {
    nlohmann::json account;  // the add-by-address answer (platform, account_id, account_local_id, ...)
    std::string fetch_path;  // POST here fetches the account
};

// POST /api/accounts/add_by_url with `address`; throws std::runtime_error with the answer when it is
// not 200.
PastedAccount paste_address(int port, const std::string& address);

// POST `fetch_path` (an account's fetch path) with an empty body; the time it took is recorded as the
// test's "fetch_seconds" property, for the run's report.
struct TimedFetch {
    HttpAnswer answer;
    double seconds = 0;
};
TimedFetch timed_fetch(int port, const std::string& fetch_path);

// GET /api/timeline?limit=50 with each item under its url; throws std::runtime_error with the answer
// when it is not 200.
std::map<std::string, nlohmann::json> timeline_by_url(int port);

// The newest record of GET /api/fetch/logs; throws when the log is empty.
nlohmann::json newest_fetch_log(int port);

}  // namespace tarnwicket::testing
