/*
 * Brings the local accounts in line with the cloud's subscription list and applies read marks
 * fetched from it. A reconcile indexes both sides by platform and account id, walks the cloud's
 * keys to create or enable accounts, then walks the local ones to disable those the cloud lacks.
 * Adding and removing cloud subscriptions are separate requests that report failure through the
 * log and their results. A read pull updates items in one transaction and saves its cursor
 * afterwards.
 */
#include "cloud/mirror.h"

#include <map>
#include <set>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/push.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "util/ignored.h"
#include "util/text.h"

namespace tarnwicket::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud_sync");
    return l;
}

constexpr auto SUBSCRIPTION_TIMEOUT = std::chrono::seconds(15);
constexpr auto READ_SINCE_TIMEOUT = std::chrono::seconds(10);
const char* OFFLINE_MESSAGE = "无法连接云端（离线或 token 过期）";

// Reads a field as text whatever its JSON type: a number 42 becomes "42", so an id sent as a
// number still compares equal to a text id. A missing or null field, or a value that is no object,
// gives "".
std::string text_of(const json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

CloudCall subscription_call(const std::string& method, const std::string& path) {
    CloudCall c;
    c.method = method;
    c.path = path;
    c.version_header = true;
    c.timeout = SUBSCRIPTION_TIMEOUT;
    return c;
}

// Whole Unix seconds of a mark's read_at (a number or a numeric text); 0 when missing or unreadable.
long long read_at_of(const json& mark) {
    auto it = mark.find("read_at");
    if (it == mark.end()) return 0;
    // Integers are taken first so that they do not pass through a double.
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string()) {
        try {
            // The fraction is dropped, so "1700000000.9" gives 1700000000. Text that does not
            // start with a number makes stod throw, which ends as 0.
            return static_cast<long long>(std::stod(it->get<std::string>()));
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

}  // namespace

// An exception while reading the endpoint or token counts as not configured, so callers need no
// handler of their own for this test.
bool is_configured() {
    try {
        return !effective_endpoint().empty() && !stored_token().empty();
    } catch (...) {
        return false;
    }
}

// Nothing means that the list is unknown, an empty vector that it holds no subscriptions. Callers
// must keep the two apart, because reconcile disables local accounts on the strength of the
// second.
std::optional<std::vector<json>> list_remote_subscriptions() {
    if (!is_configured()) return std::nullopt;
    CloudAnswer a = call(subscription_call("GET", "/api/client/subscriptions"));
    if (!a.answered()) {
        log()->warn("list_remote_subscriptions failed: {}", a.error);
        return std::nullopt;
    }
    if (a.status != 200) {
        log()->warn("list_remote_subscriptions HTTP {}: {}", a.status, a.body_head(200));
        return std::nullopt;
    }
    auto body = a.json_object();
    if (!body) {
        log()->warn("list_remote_subscriptions failed: {}", "answer is not a JSON object");
        return std::nullopt;
    }
    std::vector<json> out;
    auto by = body->find("by_platform");
    if (by == body->end() || !by->is_object()) return out;
    for (auto it = by->begin(); it != by->end(); ++it) {
        if (!it->is_array()) continue;
        for (const auto& r : *it) {
            if (!r.is_object()) continue;
            json rec = r;
            // The platform is the key of the group, so it is written into a copy of each record
            // before the groups are flattened: {"x": [{"account_id": "7"}]} yields one record with
            // platform "x" and account_id "7".
            rec["platform"] = it.key();
            out.push_back(std::move(rec));
        }
    }
    return out;
}

std::optional<json> push_subscription_add(const std::string& platform, const std::string& account_id,
                                          const std::string& name) {
    try {
        CloudCall c = subscription_call("POST", "/api/subscriptions");
        c.json = ordered_json{{"platform", platform}, {"account_id", account_id}, {"name", name}};
        CloudAnswer a = call(c);
        if (!a.answered()) {
            log()->warn("push_subscription_add failed: {}", a.error);
            return std::nullopt;
        }
        if (a.status == 200 || a.status == 201) {
            auto j = a.json();
            // A success whose body is not JSON still returns an empty object, since nothing would
            // tell the caller that the add failed.
            return j ? *j : json::object();
        }
        // The wanted state already exists, so a repeated add counts as success.
        if (a.status == 409) {
            log()->info("subscription already exists on SaaS: {}/{}", platform, account_id);
            return json{{"already_exists", true}};
        }
        log()->warn("push_subscription_add HTTP {}: {}", a.status, a.body_head(200));
    } catch (const std::exception& e) {
        // Exception text can quote parts of the request, so it is masked before it reaches the
        // log.
        log()->warn("push_subscription_add failed: {}", mask_secrets(e.what()));
    }
    return std::nullopt;
}

bool push_subscription_remove(const std::string& subscription_id) {
    try {
        // Encoding keeps the id a single path segment; a slash in "a/b" would otherwise address a
        // different resource.
        CloudCall c = subscription_call("DELETE", "/api/subscriptions/" + url_encode(subscription_id));
        CloudAnswer a = call(c);
        if (!a.answered()) {
            log()->warn("push_subscription_remove failed: {}", a.error);
            return false;
        }
        if (a.status == 200 || a.status == 204 || a.status == 404) return true;
        log()->warn("push_subscription_remove HTTP {}: {}", a.status, a.body_head(200));
    } catch (const std::exception& e) {
        log()->warn("push_subscription_remove failed: {}", mask_secrets(e.what()));
    }
    return false;
}

// The DELETE call needs the cloud's subscription id, which the caller does not pass, so the
// cloud's list is fetched first and searched by platform and account id. The outcome is not
// reported back.
void push_subscription_remove_account(const std::string& platform, const std::string& platform_uid) {
    try {
        auto remote = list_remote_subscriptions();
        if (!remote) return;
        for (const auto& r : *remote) {
            if (text_of(r, "platform") != platform || text_of(r, "account_id") != platform_uid) continue;
            std::string sid = text_of(r, "subscription_id");
            if (!sid.empty()) push_subscription_remove(sid);
            return;
        }
    } catch (const std::exception& e) {
        log()->warn("push_subscription_remove failed: {}", mask_secrets(e.what()));
    }
}

// Both lists are read in full before anything changes. Accounts created in the first loop are
// therefore absent from `local`, and the second loop cannot disable them.
ordered_json reconcile_from_saas() {
    auto remote = list_remote_subscriptions();
    // Without a list nothing local is touched; taking this case for an empty list would disable
    // accounts merely because the cloud is out of reach.
    if (!remote) {
        ordered_json j;
        j["ok"] = false;
        j["message"] = OFFLINE_MESSAGE;
        return j;
    }

    // Remote keys in the cloud's order; a later record of the same key replaces an earlier one.
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, json> by_key;
    for (const auto& r : *remote) {
        std::pair<std::string, std::string> key{text_of(r, "platform"), text_of(r, "account_id")};
        if (key.first.empty() || key.second.empty()) continue;
        // The key keeps its first position while the map takes the last record: two records for
        // ("x", "7") named A and then B count as one subscription named B.
        if (!by_key.count(key)) order.push_back(key);
        by_key[key] = r;
    }
    std::map<std::pair<std::string, std::string>, store::AccountRow> local;
    for (auto& a : store::list_accounts()) local[{a.platform, a.platform_uid}] = a;

    long long added = 0, re_enabled = 0, disabled = 0;
    for (const auto& key : order) {
        const auto& [platform, account_id] = key;
        auto found = local.find(key);
        if (found == local.end()) {
            std::string name = util::trim(text_of(by_key[key], "name"));
            // Platform "x" with account id "1234567890" and a blank name becomes "x-12345678".
            if (name.empty()) name = platform + "-" + util::utf8_prefix(account_id, 8);
            // Filled once the creator row exists. If add_account then throws, the handler knows
            // which row to remove; if create_creator itself throws, it stays empty and there is
            // nothing to undo.
            std::optional<int64_t> creator;
            try {
                creator = store::create_creator(name);
                store::add_account(*creator, platform, account_id, name);
                ++added;
                log()->info("reconcile: mirror created {} {}/{}", name, platform, account_id);
            } catch (const std::exception& e) {
                // Errors are caught per account, so one failed mirror does not keep the remaining
                // keys from being handled.
                log()->warn("reconcile: mirror create failed {}/{}: {}", platform, account_id, e.what());
                if (creator) {
                    try {
                        store::delete_creator(*creator);
                    } catch (...) {
                        util::note_ignored_error("cloud/mirror: removing the creator of a failed mirror");
                    }
                }
            }
        } else if (!found->second.enabled) {
            try {
                if (store::enable_account(found->second.id)) {
                    ++re_enabled;
                    log()->info("reconcile: re-enabled local {}/{} (SaaS still has it)", platform, account_id);
                }
            } catch (const std::exception& e) {
                log()->warn("reconcile: re-enable failed {}/{}: {}", platform, account_id, e.what());
            }
        }
    }

    long long now = now_unix();
    for (const auto& [key, a] : local) {
        if (by_key.count(key) || !a.enabled) continue;
        long long created = iso_to_unix(a.created_at);
        // An account created at 1000 is kept at 1089 (89 seconds old) and may be disabled from
        // 1090 on. A creation time ahead of the clock gives a negative age and is kept too.
        if (now - created < RECONCILE_GRACE_PERIOD_SEC) continue;
        try {
            // Counted only when the store reports a change, so the message speaks of accounts that
            // were really disabled.
            if (store::disable_account(a.id)) {
                ++disabled;
                log()->info("reconcile: soft-deleted local {}/{} (removed on SaaS)", key.first, key.second);
            }
        } catch (const std::exception& e) {
            log()->warn("reconcile: soft-delete failed {}/{}: {}", key.first, key.second, e.what());
        }
    }

    std::vector<std::string> parts{"云端 " + std::to_string(order.size()) + " 个订阅"};
    if (added) parts.push_back("本地新增 " + std::to_string(added));
    if (re_enabled) parts.push_back("恢复 " + std::to_string(re_enabled));
    if (disabled) parts.push_back("软删 " + std::to_string(disabled));
    if (!added && !re_enabled && !disabled) parts.push_back("无变化");
    std::string message;
    // Joins the parts with a dot between them: three subscriptions and one new account give "云端 3
    // 个订阅·本地新增 1".
    for (size_t i = 0; i < parts.size(); ++i) message += (i ? "·" : "") + parts[i];

    ordered_json j;
    j["ok"] = true;
    j["total_remote"] = order.size();
    j["local_added"] = added;
    j["local_disabled"] = disabled;
    j["local_re_enabled"] = re_enabled;
    // Reconciling runs from the cloud to the local side only, so nothing is pushed back and this
    // count is fixed at 0.
    j["local_re_pushed"] = 0;
    j["message"] = message;
    return j;
}

ordered_json pull_read_status(long long since_ts) {
    auto failure = [](const std::string& message) {
        ordered_json j;
        j["ok"] = false;
        j["message"] = message;
        return j;
    };
    if (!is_configured()) return failure("未连接 SaaS");
    CloudCall c;
    c.path = "/api/client/articles/read-since";
    c.query = {{"since", std::to_string(since_ts)}, {"limit", std::to_string(READ_PULL_LIMIT)}};
    c.version_header = true;
    c.timeout = READ_SINCE_TIMEOUT;
    CloudAnswer a = call(c);
    if (!a.answered()) return failure(a.error);
    if (a.status != 200) return failure("HTTP " + std::to_string(a.status));
    auto marks = a.json();
    if (!marks || !marks->is_array()) return failure("read-since answer is not a list");
    // Returns before the cursor is written, because `newest` would still be 0 and saving it would
    // send the next pull back to the beginning.
    if (marks->empty()) {
        ordered_json j;
        j["ok"] = true;
        j["pulled"] = 0;
        j["marked_local"] = 0;
        return j;
    }

    // A mark that does not name its item is skipped, not fatal: were it to fail the pull, the cursor
    // would never move past it and every later pull would fail on it again.
    long long newest = 0;
    long long skipped = 0;
    int marked = store::transact([&](store::Connection& conn) {
        int n = 0;
        // A mark names the account by the platform's uid, so the subquery finds the local account
        // id. The is_read = 0 condition leaves rows already read out of the change count and makes
        // applying a mark twice harmless.
        auto s = conn.prepare(
            "UPDATE items SET is_read = 1 WHERE is_read = 0 AND platform_item_id = ? AND account_id IN "
            "(SELECT id FROM accounts WHERE platform = ? AND platform_uid = ?)");
        for (const auto& m : *marks) {
            // Taken before the validity check, so a skipped mark moves the cursor as well: a valid
            // mark at 100 and an invalid one at 200 leave it at 200.
            if (m.is_object()) newest = std::max(newest, read_at_of(m));
            std::string platform = text_of(m, "platform");
            std::string account_id = text_of(m, "account_id");
            std::string external_id = text_of(m, "external_id");
            if (platform.empty() || account_id.empty() || external_id.empty()) {
                ++skipped;
                log()->warn("read pull: mark without platform, account_id or external_id skipped: {}",
                               util::utf8_prefix(m.dump(), 200));
                continue;
            }
            // The values follow the order of the placeholders: the item id first, then platform
            // and uid for the subquery.
            s.bind_all(external_id, platform, account_id);
            while (s.step()) {
            }
            // Read after the statement has run to its end and before the next mark runs, as the
            // count belongs to the latest update alone.
            n += conn.changes();
            s.reset();
        }
        return n;
    });
    // The cursor is saved after the updates, so an error in them leaves it where it was and the
    // marks can be fetched again. A failed save is only logged, since repeating the marks changes
    // nothing.
    try {
        shell::settings::update_partial(ordered_json{{"sync", {{"last_read_pull_at", newest}}}});
    } catch (const std::exception& e) {
        log()->debug("read pull: cursor not saved: {}", e.what());
    }
    ordered_json j;
    j["ok"] = true;
    // Counts the marks received, not the rows changed: five marks with one invalid, two already
    // read and two matching one unread item each give pulled 5, marked_local 2 and skipped_invalid
    // 1.
    j["pulled"] = marks->size();
    j["marked_local"] = marked;
    if (skipped) j["skipped_invalid"] = skipped;
    return j;
}

}  // namespace tarnwicket::cloud
