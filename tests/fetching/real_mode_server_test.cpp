// A running tarnwicket-server with a platform's real source switched on while it cannot fetch (here:
// Kuaishou without a login profile): the fetch fails and stores nothing, where made-up items used to
// land in the user's timeline; the mock serves only with the flag off.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

json parse(const testing::HttpAnswer& a) { return json::parse(a.body); }

int64_t add_account(testing::ServerProcess& s, const std::string& platform, const std::string& uid) {
    auto c = testing::http_send(s.port(), "POST", "/api/creators", json{{"name", "creator " + uid}}.dump());
    EXPECT_EQ(c.status, 200) << c.body;
    auto a = testing::http_send(s.port(), "POST", "/api/creators/" + std::to_string(parse(c)["id"].get<long long>()) +
                                                      "/accounts",
                                json{{"platform", platform}, {"platform_uid", uid}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return parse(a)["id"].get<int64_t>();
}

int64_t stored_items(const testing::ServerProcess& s, int64_t account) {
    store::Connection c(s.db_file());
    auto st = c.prepare("SELECT COUNT(*) FROM items WHERE account_id = ?");
    st.bind_all(account);
    return st.step() ? st.int_at(0) : -1;
}

TEST(RealModeServerTest, ARealSourceThatCannotFetchFailsWhileTheMockServesOnlyWithTheFlagOff) {
    // Kuaishou is asked for for real and has no login profile; Douyin's flag is off, so its mock serves.
    testing::ServerProcess server(std::map<std::string, std::string>{{"KUAISHOU_USE_REAL", "1"}, {"DOUYIN_USE_REAL", "0"}});
    const int64_t real = add_account(server, "kuaishou", "ks1");
    const int64_t mocked = add_account(server, "douyin", "dy1");

    auto failed = testing::http_send(server.port(), "POST", "/api/accounts/" + std::to_string(real) + "/fetch", "{}");
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(stored_items(server, real), 0);
    auto logs = parse(testing::http_get(server.port(), "/api/fetch/logs"));
    ASSERT_EQ(logs.size(), 1u) << logs.dump();
    EXPECT_EQ(logs[0]["account_id"], real);
    EXPECT_EQ(logs[0]["ok"], false);
    EXPECT_EQ(logs[0]["new_items"], 0);
    const std::string error = logs[0]["error"].get<std::string>();
    EXPECT_EQ(error.rfind("kuaishou not ready: Profile not found at ", 0), 0u) << error;
    EXPECT_NE(error.find("tarnwicket-login-kuaishou --login"), std::string::npos) << error;
    EXPECT_EQ(server.output().find("kuaishou: mock fetcher"), std::string::npos);

    auto served = testing::http_send(server.port(), "POST", "/api/accounts/" + std::to_string(mocked) + "/fetch", "{}");
    ASSERT_EQ(served.status, 200) << served.body;
    EXPECT_GT(parse(served)["new_items"].get<long long>(), 0);
    EXPECT_EQ(stored_items(server, mocked), parse(served)["new_items"].get<int64_t>());

    // The timeline holds only the mock items fetched with the flag off.
    auto timeline = parse(testing::http_get(server.port(), "/api/timeline?limit=100"));
    ASSERT_FALSE(timeline.empty());
    for (const auto& it : timeline) EXPECT_EQ(it["platform"], "douyin") << it.dump();
}

}  // namespace
}  // namespace tarnwicket
