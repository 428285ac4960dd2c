// End to end, as a new user meets it: a running tarnwicket-server fetching TikTok for real
// (TIKTOK_USE_REAL=1) with a stand-in extractor first on its PATH. The user is added by pasting the
// profile address, fetched through the API and read back from the timeline; when TikTok then blocks
// the listing, the fetch fails and the fetch log says why.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/fake_extractor.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

TEST(TikTokEndToEnd, PasteFetchTimelineThenABlockFailsTheFetch) {
    testing::FakeExtractor extractor;
    const std::string web = "http://127.0.0.1:" + std::to_string(testing::free_port());
    const std::string page = web + "/@loop.user";
    json entries = json::array();
    entries.push_back({{"id", "7300000000000000001"}, {"title", "First clip"}, {"duration", 21},
                       {"timestamp", 1705314600}, {"thumbnail", web + "/t1.jpeg"}});
    entries.push_back({{"id", "7300000000000000002"}, {"description", "Second clip #tag"}, {"duration", 9}});
    extractor.answer(page, json{{"_type", "playlist"}, {"entries", entries}}.dump());

    testing::ServerProcess server({{"TIKTOK_USE_REAL", "1"},
                                   {"PATH", extractor.path_variable()},
                                   {"TARNWICKET_HOST_MAP", json{{"tiktok.web", web}}.dump()}});

    const auto pasted = testing::paste_address(server.port(), "https://www.tiktok.com/@loop.user?lang=en");
    const json& account = pasted.account;
    EXPECT_EQ(account["platform"], "tiktok");
    const std::string& fetch_path = pasted.fetch_path;

    auto fetched = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 2);

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 2u) << timeline.dump();
    std::map<std::string, json> by_title;
    for (const auto& item : timeline) by_title[item["title"].get<std::string>()] = item;
    ASSERT_TRUE(by_title.count("First clip")) << timeline.dump();
    ASSERT_TRUE(by_title.count("Second clip #tag")) << timeline.dump();
    EXPECT_EQ(by_title["First clip"]["url"], web + "/@loop.user/video/7300000000000000001");
    EXPECT_EQ(by_title["First clip"]["duration_sec"], 21);
    EXPECT_EQ(by_title["First clip"]["cover_url"], web + "/t1.jpeg");
    EXPECT_EQ(by_title["First clip"]["platform"], "tiktok");
    EXPECT_EQ(by_title["Second clip #tag"]["duration_sec"], 9);

    extractor.answer(page, "", 1, "ERROR: [tiktok:user] loop.user: Your IP address is blocked from accessing this post\n");
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"],
              "Error fetching user @loop.user: ERROR: [tiktok:user] loop.user: Your IP address is blocked from "
              "accessing this post");
}

}  // namespace
}  // namespace tarnwicket
