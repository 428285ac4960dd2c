// The CCTV column source with real headless Chromium against a fixture column on loopback whose video
// list only exists once the page's script has run, and a stand-in extractor first on PATH answering
// the length queries. Column code and full column address, limit 3 of 10 asking 3 lengths, and the
// column pages that fail the fetch (a refusal status, no answer at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fetchers/adapters.h"
#include "platforms/registry.h"
#include "support/cctv_fixture.h"
#include "support/fake_extractor.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "support/test_env.h"

namespace tarnwicket::platforms::cctv {
namespace {

using nlohmann::json;

// The fixture runs the fetcher registered as "cctv" from end to end, with the far side replaced by
// a local page server and a recorded extractor. SetUp points the environment at those two and
// serves the column pages, so it has to finish before fetch() is called. A test then compares the
// returned items with what the server was asked for and what the extractor was called with.
class CctvColumnBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        auto& env = roots_.guard();
        env.set("CCTV_USE_REAL", "1");
        env.set("PATH", extractor_.path_variable());
        env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
        env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
        env.set("TARNWICKET_PAUSE_SCALE", "0.1");
        // Both names map to the loopback origin, so the code "whgc" is requested from the fixture
        // server as /zixun/whgc/index.shtml and links on that origin pass as CCTV video links.
        env.set("TARNWICKET_HOST_MAP", json{{"cctv.video", origin()}, {"cctv.domain", origin()}}.dump());
        std::vector<testing::CctvFixtureLink> links;
        for (int i = 0; i < 10; ++i) {
            // The index is one digit, giving the days 10 to 19; an eleventh link would produce the
            // day "110".
            const std::string url = origin() + "/2024/01/1" + std::to_string(i) + "/VIDEitem0" + std::to_string(i) + ".shtml";
            links.push_back({url, "第 " + std::to_string(i) + " 条新闻"});
            // Lengths are 60, 120, 180 and 240. The fourth is one more than limit three needs, so
            // a surplus query would be answered normally and show up only in the count.
            if (i < 4) extractor_.answer(url, std::to_string(60 * (i + 1)) + "\n");
        }
        site_.page("/zixun/whgc/index.shtml", testing::cctv_column_page("文化广场", links));
        site_.page("/lm/other/index.shtml", testing::cctv_column_page("其他栏目|央视网", {links[0]}));
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(site_.port()); }
    std::vector<fetchers::FetchedItem> fetch(const std::string& column, int limit) {
        return platforms::get_fetcher("cctv")->fetch_recent(column, limit);
    }
    // Counts calls that have "duration" as a whole argument, so a call made for another purpose is
    // left out.
    size_t length_queries() const {
        size_t n = 0;
        for (const auto& call : extractor_.calls())
            if (std::find(call.begin(), call.end(), "duration") != call.end()) ++n;
        return n;
    }

    testing::ScratchRoots roots_;
    testing::PageServer site_;
    testing::FakeExtractor extractor_;
};

TEST_F(CctvColumnBrowser, ACodeOpensItsColumnAndLimitThreeAsksThreeLengths) {
    auto items = fetch("whgc", 3);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(site_.requests_to("/zixun/whgc/index.shtml").size(), 1u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].title, "第 " + std::to_string(i) + " 条新闻");
        EXPECT_EQ(items[i].platform_item_id, "VIDEitem0" + std::to_string(i));
        // The day comes from the link's path: item 2 under /2024/01/12/ becomes midnight of 12
        // January at +08:00.
        EXPECT_EQ(items[i].published_at, "2024-01-1" + std::to_string(i) + "T00:00:00+08:00");
        EXPECT_EQ(items[i].duration_sec, 60 * static_cast<long long>(i + 1));
        EXPECT_EQ(items[i].cover_url, "");
    }
    EXPECT_EQ(length_queries(), 3u);
}

TEST_F(CctvColumnBrowser, AFullColumnAddressIsOpenedUnchangedAndABarInTheTitleNamesNoColumn) {
    testing::LogCapture log;
    auto items = fetch(origin() + "/lm/other/index.shtml", 10);
    ASSERT_EQ(items.size(), 1u);
    // The page title holds a bar, so the log line shows the fallback name.
    EXPECT_TRUE(log.contains("INFO CCTV 央视栏目: 1 articles"));
    EXPECT_EQ(site_.requests_to("/lm/other/index.shtml").size(), 1u);
    EXPECT_EQ(site_.requests_to("/zixun/whgc/index.shtml").size(), 0u);
}

TEST_F(CctvColumnBrowser, ARefusedOrUnreachableColumnFailsTheFetch) {
    site_.handle("/zixun/refused/index.shtml", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content("<html><body>403 Forbidden</body></html>", "text/html");
    });
    try {
        fetch("refused", 5);
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceFailed& e) {
        EXPECT_EQ(std::string(e.what()), "CCTV browser fetch failed for " + origin() + "/zixun/refused/index.shtml: HTTP 403");
    }
    // Nothing is expected to listen on this port, so the page gives no HTTP status at all.
    const std::string gone = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/zixun/x/index.shtml";
    try {
        fetch(gone, 5);
        ADD_FAILURE() << "no error";
    } catch (const fetchers::SourceFailed& e) {
        // rfind with position 0 is a prefix test; the reason after the address is left open.
        EXPECT_EQ(std::string(e.what()).rfind("CCTV browser fetch failed for " + gone + ": ", 0), 0u) << e.what();
    }
    EXPECT_EQ(length_queries(), 0u);
}

}  // namespace
}  // namespace tarnwicket::platforms::cctv
