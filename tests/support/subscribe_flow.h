#pragma once
// The steps every end-to-end source test takes through a running server as a new user does: paste a
// creator's address, fetch the account, read the newest fetch-log record.
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::testing {

struct PastedAccount {
    nlohmann::json account;  // the add-by-address answer (platform, account_id, account_local_id, ...)
    std::string fetch_path;  // POST here fetches the account
};

// POST /api/accounts/add_by_url with `address`; throws std::runtime_error with the answer when it is
// not 200.
PastedAccount paste_address(int port, const std::string& address);

// The newest record of GET /api/fetch/logs; throws when the log is empty.
nlohmann::json newest_fetch_log(int port);

}  // namespace tarnwicket::testing
