// End to end, as a new user meets it: a running tarnwicket-server fetching Xiaoyuzhou for real
// (XIAOYUZHOU_USE_REAL=1) against the fixture podcast site. The podcast is added by pasting its share
// address, fetched through the API and read back from the timeline; when the site then answers with a
// verification page, the fetch fails and the fetch log says why.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/page_server.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "support/xiaoyuzhou_fixture.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

TEST(XiaoyuzhouEndToEnd, PasteFetchTimelineThenAVerificationPageFailsTheFetch) {
    testing::PageServer site;
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    const std::string path = "/podcast/6021f949a789fc4a0ea5e4f9";
    site.page(path, testing::xiaoyuzhou_podcast_page(testing::xiaoyuzhou_podcast(
                        json::array({testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4b", "第一期", 3725,
                                                                 "2024-01-15T10:30:00.000Z", origin),
                                     testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4c", "第二期", 59,
                                                                 "2024-01-08T10:30:00.000Z", origin)}),
                        origin)));

    testing::ServerProcess server({{"XIAOYUZHOU_USE_REAL", "1"},
                                   {"TARNWICKET_HOST_MAP", json{{"xiaoyuzhou.web", origin}}.dump()}});

    const auto pasted = testing::paste_address(
        server.port(), "https://www.xiaoyuzhoufm.com/podcast/6021f949a789fc4a0ea5e4f9?utm_source=rss");
    const json& account = pasted.account;
    EXPECT_EQ(account["platform"], "xiaoyuzhou");
    EXPECT_EQ(account["account_id"], "6021f949a789fc4a0ea5e4f9");
    const std::string& fetch_path = pasted.fetch_path;

    auto fetched = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 2);

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 2u) << timeline.dump();
    EXPECT_EQ(timeline[0]["title"], "第一期");
    EXPECT_EQ(timeline[0]["url"], origin + "/episode/65a1b2c3d4e5f60718293a4b");
    EXPECT_EQ(timeline[0]["duration_sec"], 3725);
    EXPECT_EQ(timeline[0]["cover_url"], origin + "/img/podcast-small.jpg");
    EXPECT_EQ(timeline[0]["platform"], "xiaoyuzhou");
    EXPECT_EQ(timeline[1]["title"], "第二期");
    EXPECT_EQ(timeline[1]["duration_sec"], 59);

    site.page(path, "<html><head><title>安全验证</title></head><body>请完成安全验证</body></html>");
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"], "__NEXT_DATA__ script tag not found on page");
}

// Neither the podcast nor the episode has a picture of its own, so the cover comes from the episode's
// notes: their first picture carries an empty address, and that empty value is the cover (the later
// picture is not taken in its place).
TEST(XiaoyuzhouEndToEnd, AnEmptyFirstPictureInTheNotesLeavesTheItemWithoutACover) {
    testing::PageServer site;
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    const std::string path = "/podcast/6021f949a789fc4a0ea5e4f9";
    json episode = testing::xiaoyuzhou_episode("65a1b2c3d4e5f60718293a4b", "第一期", 3725,
                                               "2024-01-15T10:30:00.000Z", origin);
    episode.erase("image");
    episode["shownotes"] = R"(<p><img src="" alt="占位"></p><p><img src=")" + origin + R"(/img/later.jpg"></p>)";
    json podcast = testing::xiaoyuzhou_podcast(json::array({episode}), origin);
    podcast.erase("image");
    site.page(path, testing::xiaoyuzhou_podcast_page(podcast));

    testing::ServerProcess server({{"XIAOYUZHOU_USE_REAL", "1"},
                                   {"TARNWICKET_HOST_MAP", json{{"xiaoyuzhou.web", origin}}.dump()}});
    const auto pasted =
        testing::paste_address(server.port(), "https://www.xiaoyuzhoufm.com/podcast/6021f949a789fc4a0ea5e4f9");
    auto fetched = testing::http_send(server.port(), "POST", pasted.fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 1u) << timeline.dump();
    EXPECT_EQ(timeline[0]["title"], "第一期");
    EXPECT_EQ(timeline[0]["cover_url"], "");
}

}  // namespace
}  // namespace tarnwicket
