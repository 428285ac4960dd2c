// Two tarnwicket-server instances on different data roots at once, each with a live pooled browser
// fetching for real: starting or stopping one never touches the other's browser, while a browser left
// behind by a killed instance is swept by the next start on the same root, although its folders hold
// none of the words ("tarnwicket_data") by which browsers used to be picked on the whole machine.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/bilibili_source_fixture.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A live process, not a zombie.
bool alive(pid_t pid) {
    auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The space host is told apart from the web host by its name, as the real hosts are.
std::string space(const testing::BilibiliFixtureSite& site) {
    return "http://localhost:" + std::to_string(site.server.port());
}
std::string host_map(const testing::BilibiliFixtureSite& site) {
    return json{{"bilibili.space", space(site)}, {"bilibili.web", site.origin()}, {"bilibili.api", site.origin()}}.dump();
}

// One instance's roots, with its profiles below <dir>/data-root/profiles.
struct Instance {
    util::TempDir dir{fs::temp_directory_path(), "tw-two-"};
    fs::path profiles() const { return dir.path() / "data-root" / "profiles"; }
    std::map<std::string, std::string> env(const testing::BilibiliFixtureSite& site) const {
        const fs::path d = dir.path();
        return {{"TARNWICKET_DATA_DIR", (d / "data").string()},
                {"TARNWICKET_CONFIG_DIR", (d / "config").string()},
                {"TARNWICKET_CACHE_DIR", (d / "cache").string()},
                {"TARNWICKET_LOG_DIR", (d / "logs").string()},
                {"TARNWICKET_TEMP_DIR", (d / "cache" / "tmp").string()},
                {"TARNWICKET_CHROME_CACHE_DIR", (d / "cache" / "chrome-cache").string()},
                {"DATABASE_URL", "sqlite:///" + (d / "data" / "tarnwicket.db").string()},
                {"TARNWICKET_PROFILES_DIR", profiles().string()},
                {"BRACKFEN_PATH", (d / "no-brackfen").string()},
                {"BILIBILI_USE_REAL", "1"},
                {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                {"TARNWICKET_HOST_MAP", host_map(site)},
                {"TARNWICKET_PAUSE_SCALE", "0.05"},
                {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""}};
    }
};

// Adds uploader 1001, fetches it for real (which pools the browser) and returns the pooled browser's id.
pid_t fetch_and_pooled_pid(testing::ServerProcess& s, const testing::BilibiliFixtureSite& site) {
    auto added = testing::http_send(s.port(), "POST", "/api/accounts/add_by_url",
                                    json{{"url", space(site) + "/1001"}}.dump());
    EXPECT_EQ(added.status, 200) << added.body;
    const auto id = json::parse(added.body)["account_local_id"].get<long long>();
    auto fetched = testing::http_send(s.port(), "POST", "/api/accounts/" + std::to_string(id) + "/fetch", "{}");
    EXPECT_EQ(fetched.status, 200) << fetched.body << "\n" << s.output();
    auto stats = json::parse(testing::http_get(s.port(), "/api/browser/pool/stats").body);
    if (stats["platforms_active"] != 1 || stats["instances"][0]["pid"].is_null()) {
        ADD_FAILURE() << stats.dump() << "\n" << s.output();
        return 0;
    }
    return stats["instances"][0]["pid"].get<pid_t>();
}

TEST(TwoInstancesServerTest, EachSweepsOnlyItsOwnBrowsersAndALeftoverOnItsRootIsSwept) {
    testing::BilibiliFixtureSite site;
    testing::VisibleDisplay display;
    ASSERT_TRUE(display.ok());
    Instance a, b, c;
    testing::make_logged_in_profile(a.profiles() / "bilibili", site);
    testing::make_logged_in_profile(b.profiles() / "bilibili", site);

    testing::ServerProcess server_a(a.env(site));
    testing::ServerProcess server_b(b.env(site));
    const pid_t browser_a = fetch_and_pooled_pid(server_a, site);
    const pid_t browser_b = fetch_and_pooled_pid(server_b, site);
    ASSERT_GT(browser_a, 0);
    ASSERT_GT(browser_b, 0);
    // Whatever happens below, the orphan of the killed instance does not outlive the test.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (alive(pid)) ::kill(pid, SIGKILL);
        }
    } reaper{browser_b};

    {
        // A third instance starts (its start-up sweep runs) and stops (its shutdown sweep has run once
        // it exited): both live browsers are untouched.
        testing::ServerProcess server_c(c.env(site));
        EXPECT_TRUE(server_c.stop(20s).has_value());
    }
    EXPECT_TRUE(alive(browser_a));
    EXPECT_TRUE(alive(browser_b));

    // Stopping A ends A's browser only; B still fetches with its own.
    EXPECT_TRUE(server_a.stop(20s).has_value());
    EXPECT_TRUE(gone_within(browser_a, 10s));
    EXPECT_TRUE(alive(browser_b));
    auto again = testing::http_send(server_b.port(), "POST", "/api/fetch/run", "{}");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(testing::http_get(server_b.port(), "/api/fetch/logs").body)[0]["ok"], true);

    // B dies without its shutdown: its browser is left running, and the next start on B's root sweeps it.
    ASSERT_EQ(::kill(server_b.process().pid(), SIGKILL), 0);
    server_b.process().wait_for(10s);
    ASSERT_TRUE(alive(browser_b));
    testing::ServerProcess server_b2(b.env(site));
    EXPECT_TRUE(gone_within(browser_b, 20s)) << server_b2.output();
    EXPECT_TRUE(server_b2.wait_for_output("startup cleanup: killed ")) << server_b2.output();
}

}  // namespace
}  // namespace tarnwicket
