// End to end, as a new user meets it: a running tarnwicket-server fetching CCTV for real
// (CCTV_USE_REAL=1) with real headless Chromium against the fixture column, and a stand-in extractor
// first on its PATH for the lengths. The column is added by pasting its address, fetched through the
// API and read back from the timeline; when the column page is then refused, the fetch fails and the
// fetch log says why.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/cctv_fixture.h"
#include "support/fake_extractor.h"
#include "support/page_server.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

TEST(CctvEndToEnd, PasteFetchTimelineThenARefusedColumnFailsTheFetch) {
    testing::PageServer site;
    testing::FakeExtractor extractor;
    const std::string origin = "http://127.0.0.1:" + std::to_string(site.port());
    const std::string first = origin + "/2024/01/15/VIDEfirst001.shtml";
    const std::string second = origin + "/2024/01/14/VIDEsecond02.shtml";
    site.page("/zixun/whgc/index.shtml",
              testing::cctv_column_page("文化广场", {{first, "文化广场 第一条"}, {second, "文化广场 第二条"}}));
    extractor.answer(first, "1520\n");
    extractor.answer(second, "NA\n");

    const char* scale = std::getenv("TARNWICKET_PAUSE_SCALE");
    testing::ServerProcess server({{"CCTV_USE_REAL", "1"},
                                   {"PATH", extractor.path_variable()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_PAUSE_SCALE", scale && *scale ? scale : "0.1"},
                                   {"TARNWICKET_HOST_MAP", json{{"cctv.video", origin}, {"cctv.domain", origin}}.dump()}});

    const auto pasted = testing::paste_address(server.port(), "https://tv.cctv.com/zixun/whgc/index.shtml");
    const json& account = pasted.account;
    EXPECT_EQ(account["platform"], "cctv");
    EXPECT_EQ(account["account_id"], "whgc");
    const std::string& fetch_path = pasted.fetch_path;

    auto fetched = testing::http_send(server.port(), "POST", fetch_path, "{}");
    ASSERT_EQ(fetched.status, 200) << fetched.body << "\n" << server.output();
    EXPECT_EQ(json::parse(fetched.body)["new_items"], 2) << server.output();

    auto timeline = json::parse(testing::http_get(server.port(), "/api/timeline?limit=50").body);
    ASSERT_EQ(timeline.size(), 2u) << timeline.dump();
    EXPECT_EQ(timeline[0]["title"], "文化广场 第一条");
    EXPECT_EQ(timeline[0]["url"], first);
    EXPECT_EQ(timeline[0]["duration_sec"], 1520);
    EXPECT_EQ(timeline[0]["platform"], "cctv");
    EXPECT_EQ(timeline[1]["title"], "文化广场 第二条");
    EXPECT_EQ(timeline[1]["duration_sec"], 1);  // the extractor knows no length: a video of unknown length

    site.handle("/zixun/whgc/index.shtml", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("<html><body>Service Unavailable</body></html>", "text/html");
    });
    auto refused = testing::http_send(server.port(), "POST", fetch_path, "{}");
    EXPECT_EQ(refused.status, 500);
    const json newest = testing::newest_fetch_log(server.port());
    EXPECT_EQ(newest["ok"], false);
    EXPECT_EQ(newest["error"], "CCTV browser fetch failed for " + origin + "/zixun/whgc/index.shtml: HTTP 503");
}

}  // namespace
}  // namespace tarnwicket
