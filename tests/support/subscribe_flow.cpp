#include "support/subscribe_flow.h"

#include <stdexcept>

#include "support/test_env.h"

namespace tarnwicket::testing {

PastedAccount paste_address(int port, const std::string& address) {
    auto added = http_send(port, "POST", "/api/accounts/add_by_url", nlohmann::json{{"url", address}}.dump());
    if (added.status != 200)
        throw std::runtime_error("add_by_url answered " + std::to_string(added.status) + ": " + added.body);
    PastedAccount out;
    out.account = nlohmann::json::parse(added.body);
    out.fetch_path = "/api/accounts/" + std::to_string(out.account["account_local_id"].get<long long>()) + "/fetch";
    return out;
}

nlohmann::json newest_fetch_log(int port) {
    auto logs = nlohmann::json::parse(http_get(port, "/api/fetch/logs").body);
    if (!logs.is_array() || logs.empty()) throw std::runtime_error("the fetch log is empty");
    return logs[0];
}

}  // namespace tarnwicket::testing
