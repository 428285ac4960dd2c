// End to end, as a new user meets it: a running tarnwicket-server fetching YouTube for real
// (YOUTUBE_USE_REAL=1) with a stand-in extractor first on its PATH. The channel is added by pasting its
// home address, fetched through the API and read back from the timeline; when the platform then puts
// up its bot check, the fetch fails and the fetch log says why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_extractor.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

TEST(YouTubeEndToEnd, PasteFetchTimelineThenABotCheckFailsTheFetch) {
    testing::FakeExtractor extractor;
    const std::string web = "http://127.0.0.1:" + std::to_string(testing::free_port());
    const std::string page = web + "/@LoopChannel/videos";
    json entries = json::array();
    entries.push_back({{"id", "aaaaaaaaaaa"}, {"title", "First talk"}, {"duration", 3725}, {"upload_date", "20240115"},
                       {"thumbnail", web + "/vi/aaaaaaaaaaa/maxres.jpg"}});
    entries.push_back({{"id", "bbbbbbbbbbb"}, {"title", "Second talk"}, {"duration", 65}, {"upload_date", "20240110"}});
    extractor.answer(page, json{{"_type", "playlist"}, {"uploader", "Loop Channel"}, {"entries", entries}}.dump());

    testing::ServerProcess server({{"YOUTUBE_USE_REAL", "1"},
                                   {"PATH", extractor.path_variable()},
                                   {"TARNWICKET_HOST_MAP", json{{"youtube.web", web}}.dump()}});

    const auto pasted = testing::paste_address(server.port(), "https://www.youtube.com/@LoopChannel");
    const json& account = pasted.account;
    EXPECT_EQ(account["platform"], "youtube");
    EXPECT_EQ(account["account_id"], "LoopChannel");
    const std::string& fetch_path = pasted.fetch_path;

    auto fetched = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 2);

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 2u) << timeline.dump();
    EXPECT_EQ(timeline[0]["title"], "First talk");
    EXPECT_EQ(timeline[0]["url"], web + "/watch?v=aaaaaaaaaaa");
    EXPECT_EQ(timeline[0]["duration_sec"], 3725);
    EXPECT_EQ(timeline[0]["cover_url"], web + "/vi/aaaaaaaaaaa/maxres.jpg");
    EXPECT_EQ(timeline[0]["platform"], "youtube");
    EXPECT_EQ(timeline[1]["title"], "Second talk");
    EXPECT_EQ(timeline[1]["duration_sec"], 65);

    extractor.answer(page, "", 1, "ERROR: [youtube:tab] @LoopChannel: Sign in to confirm you're not a bot\n");
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"],
              "Error fetching channel LoopChannel: ERROR: [youtube:tab] @LoopChannel: Sign in to confirm you're not a bot");
    EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body).size(), 2u);
}

}  // namespace
}  // namespace tarnwicket
