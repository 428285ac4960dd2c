// Two servers built on two cores in one process: every record one of them makes (a subscription, a
// fetch-log record, a login failure flag, a setting, a running scheduler, a cloud quota pause, a
// remembered probe result, what its cloud link learns, a held fetch slot, a pooled browser) stays its
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/application.h"
#include "app/core.h"
#include "browser/fake_browser.h"
#include "browser/fetch_slots.h"
#include "browser/pool.h"
#include "cloud/clock.h"
#include "cloud/health.h"
#include "cloud/pairing.h"
#include "cloud/status.h"
#include "login/login_status.h"
#include "login/platform_login.h"
#include "media/duration_probe.h"
#include "media/pipeline.h"
#include "platforms/registry.h"
#include "scheduling/jobs.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One server's own home: its database file, its settings directory and its port.
struct ServerHome {
    explicit ServerHome(int port, std::optional<std::string> fetch_max_parallel = std::nullopt) : port(port) {
        fs::create_directories(dir.path() / "data");
        shell::Config c = shell::config();
        if (fetch_max_parallel) c.FETCH_MAX_PARALLEL = fetch_max_parallel;
        c.DB_FILE = dir.path() / "data" / "tarnwicket.db";
        c.DATABASE_URL = "sqlite:///" + c.DB_FILE.string();
        c.PORT = port;
        core.emplace(c, dir.path() / "config");
        app = app::build_application(*core);
    }
    json call(const std::string& method, const std::string& path, const json& body = nullptr) {
        httplib::Request req;
        req.method = method;
        req.path = path;
        req.set_header("Host", "127.0.0.1:" + std::to_string(port));
        if (!body.is_null()) {
            req.body = body.dump();
            req.set_header("Content-Type", "application/json");
        }
        httplib::Response res;
        app.handler(req, res);
        last_status = res.status;
        return res.body.empty() ? json() : json::parse(res.body);
    }
    util::TempDir dir{"/tmp", "tw-core-"};
    int port;
    std::optional<app::Core> core;
    app::HttpApplication app;
    int last_status = 0;
};

std::optional<json> login_row(const json& status, const std::string& platform) {
    for (const auto& row : status["platforms"])
        if (row["platform"] == platform) return row;
    return std::nullopt;
}

TEST(CoreTest, TwoServersInOneProcessShareNothing) {
    testing::ScratchRoots process_roots;  // what code outside both cores would use
    ServerHome a(18001), b(18002);
    ASSERT_NE(a.core->config().DB_FILE, b.core->config().DB_FILE);

    // A subscription made on one server.
    json creator = a.call("POST", "/api/creators", {{"name", "Dora"}});
    ASSERT_EQ(a.last_status, 200) << creator.dump();
    json account = a.call("POST", "/api/creators/" + std::to_string(creator["id"].get<int64_t>()) + "/accounts",
                          {{"platform", "xiaoyuzhou"}, {"platform_uid", "pod1"}});
    ASSERT_EQ(a.last_status, 200) << account.dump();
    EXPECT_EQ(a.call("GET", "/api/creators").size(), 1u);
    EXPECT_EQ(b.call("GET", "/api/creators").size(), 0u);

    // A fetch on it leaves a fetch-log record there alone.
    a.call("POST", "/api/accounts/" + std::to_string(account["id"].get<int64_t>()) + "/fetch");
    ASSERT_EQ(a.last_status, 200);
    EXPECT_EQ(a.call("GET", "/api/fetch/logs").size(), 1u);
    EXPECT_EQ(b.call("GET", "/api/fetch/logs").size(), 0u);
    EXPECT_EQ(b.call("GET", "/api/fetch/status")["recent"].size(), 0u);

    // A login failure flag raised under one core.
    {
        app::Core::Bind bound(*a.core);
        login::mark_login_expired("weibo", "cookie gone");
    }
    auto flagged = login_row(a.call("GET", "/api/login/status"), "weibo");
    auto clean = login_row(b.call("GET", "/api/login/status"), "weibo");
    ASSERT_TRUE(flagged && clean);
    EXPECT_FALSE((*flagged)["last_failure_ts"].is_null());
    EXPECT_TRUE((*clean)["last_failure_ts"].is_null());
    EXPECT_FALSE(login::failure_flag("weibo")) << "the process's own login state was touched";

    // A setting saved on one server goes into its own settings file.
    a.call("PUT", "/api/settings/schedule", {{"enabled", true}, {"start_hour", 7}});
    ASSERT_EQ(a.last_status, 200);
    EXPECT_EQ(a.call("GET", "/api/settings")["schedule"]["start_hour"], 7);
    EXPECT_EQ(b.call("GET", "/api/settings")["schedule"]["start_hour"], 0);
    EXPECT_TRUE(fs::exists(a.dir.path() / "config" / "settings.json"));
    EXPECT_FALSE(fs::exists(b.dir.path() / "config" / "settings.json"));

    // A quota answer pauses automatic cloud recognition of that server only.
    {
        app::Core::Bind bound(*a.core);
        media::mark_cloud_quota_blocked();
        EXPECT_TRUE(media::cloud_quota_blocked());
    }
    {
        app::Core::Bind bound(*b.core);
        EXPECT_FALSE(media::cloud_quota_blocked());
    }

    // A scheduler started under one core is that server's alone.
    std::shared_ptr<scheduling::Scheduler> started;
    {
        app::Core::Bind bound(*a.core);
        started = scheduling::start(std::make_shared<scheduling::ManualClock>(std::chrono::system_clock::now()), {},
                                    scheduling::JobCalls::defaults());
        EXPECT_EQ(scheduling::running_scheduler(), started);
    }
    {
        app::Core::Bind bound(*b.core);
        EXPECT_EQ(scheduling::running_scheduler(), nullptr);
    }
    EXPECT_EQ(scheduling::running_scheduler(), nullptr) << "the process's own scheduler was set";
    a.core.reset();  // the server's core goes, and its scheduler stops with it
    EXPECT_FALSE(started->running());
}

// The login floor's platforms are the ones the platforms' descriptors describe, in their order: each
// core builds its own registry from them and binds it, and work outside any core reads the process's.
TEST(CoreTest, TheLoginRegistryIsBuiltFromTheDescriptorsAndBoundWithTheCore) {
    testing::ScratchRoots roots;
    auto ids_of = [](const login::LoginRegistry& r) {
        std::vector<std::string> ids;
        for (const auto& row : r.rows()) ids.push_back(row.id);
        return ids;
    };
    app::Core core(shell::config(), roots.dir() / "config");
    EXPECT_EQ(ids_of(core.login_registry()), platforms::platform_ids());
    EXPECT_EQ(ids_of(login::process_login_registry()), platforms::platform_ids());
    for (const auto* d : platforms::all_platforms()) {
        SCOPED_TRACE(d->id);
        const login::PlatformLogin* row = core.login_registry().find(d->id);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->display_name, d->display_name);
        EXPECT_EQ(row->needs_login, d->needs_login);
        EXPECT_EQ(row->auth_cookies, d->login.auth_cookies);
        if (row->module) {
            EXPECT_EQ(row->module->display, d->display_name);
        }
    }
    EXPECT_EQ(&login::current_login_registry(), &login::process_login_registry());
    {
        app::Core::Bind bound(core);
        EXPECT_EQ(&login::current_login_registry(), &core.login_registry());
    }
    EXPECT_EQ(&login::current_login_registry(), &login::process_login_registry());
}

// The host rule follows each core's own port: a request addressed to the other server's port is
// refused.
TEST(CoreTest, EachServerAnswersOnlyToItsOwnPort) {
    testing::ScratchRoots process_roots;
    ServerHome a(18011), b(18012);
    a.port = 18012;  // a's application, addressed as if it were b
    a.call("GET", "/api/creators");
    EXPECT_EQ(a.last_status, 403);
    b.call("GET", "/api/creators");
    EXPECT_EQ(b.last_status, 200);
}

// A probe result remembered under one core answers there alone: the other core still runs the probe.
TEST(CoreTest, AProbeResultIsRememberedByItsOwnCore) {
    testing::ScratchRoots process_roots;
    ServerHome a(18021), b(18022);
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/v/clip.mp4";
    {
        app::Core::Bind bound(*a.core);
        ASSERT_TRUE(media::is_available());
        media::remember_probe_result(url, 42);
        EXPECT_EQ(media::probe_duration_seconds(url), 42);
    }
    {
        app::Core::Bind bound(*b.core);
        EXPECT_FALSE(media::probe_cache_has(url));
        EXPECT_EQ(media::probe_duration_seconds(url), std::nullopt);  // nobody listens there
        EXPECT_TRUE(media::probe_cache_has(url));
    }
    {
        app::Core::Bind bound(*a.core);
        EXPECT_EQ(media::probe_duration_seconds(url), 42);
    }
    EXPECT_FALSE(media::probe_cache_has(url)) << "the process's own probe memory was touched";
}

// Each server has the fetch slots its own FETCH_MAX_PARALLEL gives, and its own platform locks: a slot
// and Bilibili's lock held for one server leave the other's free.
TEST(CoreTest, EachServerHasItsOwnFetchSlotsAndPlatformLocks) {
    testing::ScratchRoots process_roots;
    ServerHome a(18031, "1"), b(18032, "2");
    EXPECT_EQ(a.call("GET", "/api/fetch/status")["max_parallel"], 1);
    EXPECT_EQ(b.call("GET", "/api/fetch/status")["max_parallel"], 2);

    app::Core::Bind bound(*a.core);
    auto held = browser::fetch_lock(1.0, std::string("bilibili"));
    EXPECT_EQ(a.core->fetch_gate().free_slots(), 0);
    std::string other_error;
    int other_free = -1;
    std::thread([&] {
        app::Core::Bind other(*b.core);
        try {
            auto g = browser::fetch_lock(0.1, std::string("bilibili"));
            other_free = b.core->fetch_gate().free_slots();
        } catch (const std::exception& e) {
            other_error = e.what();
        }
    }).join();
    EXPECT_EQ(other_error, "");
    EXPECT_EQ(other_free, 1);
    EXPECT_EQ(b.core->fetch_gate().free_slots(), 2);
}

// What one core's cloud link learns (a remembered client-me answer, a failure in its health record, a
// pairing flow, its clock) is not seen by another core, and a core that goes takes its polling thread
// with it.
TEST(CoreTest, EachCoreHasItsOwnCloudLink) {
    testing::ScratchRoots process_roots;
    testing::FakeCloud cloud;
    ServerHome a(18041), b(18042);
    for (ServerHome* home : {&a, &b}) {
        app::Core::Bind bound(*home->core);
        shell::settings::update_partial({{"cloud_endpoint", cloud.endpoint()}, {"cloud_token", cloud.token()}});
    }
    std::atomic<double> a_now{1'750'000'000.0};
    // Each wait between polls takes a short real pause on a's clock, then passes at once.
    a.core->link_state().set_clock([&] { return a_now.load(); }, [&](double s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        a_now = a_now + s;
    });

    cloud.set_me({{"plan", "pro"}});
    {
        app::Core::Bind bound(*a.core);
        EXPECT_EQ(cloud::now_unix(), 1'750'000'000);
        auto me = cloud::client_me_cached();
        ASSERT_TRUE(me);
        EXPECT_EQ((*me)["plan"], "pro");
        cloud::record_fail("心跳 HTTP 401", true);
    }
    cloud.set_me({{"plan", "free"}});
    {
        app::Core::Bind bound(*a.core);
        EXPECT_EQ((*cloud::client_me_cached())["plan"], "pro") << "remembered for a while";
    }
    {
        app::Core::Bind bound(*b.core);
        EXPECT_GT(cloud::now_unix(), 1'750'000'000 + 86400 * 365) << "b keeps the real time";
        auto me = cloud::client_me_cached();
        ASSERT_TRUE(me);
        EXPECT_EQ((*me)["plan"], "free");
        EXPECT_EQ(cloud::snapshot().fail_streak, 0);
        EXPECT_FALSE(cloud::snapshot().auth_failed);
    }
    EXPECT_EQ(cloud.count(testing::cloud_route::ME), 2u);

    // A pairing flow started under one core polls on a thread of that core's own.
    cloud::PairState started;
    {
        app::Core::Bind bound(*a.core);
        started = cloud::start_pair(cloud.endpoint());
        ASSERT_TRUE(started.active) << started.message;
        EXPECT_EQ(cloud::snapshot().fail_streak, 1);
    }
    ASSERT_TRUE(cloud.wait_for(testing::cloud_route::PAIR_POLL, 1, std::chrono::seconds(10)));
    {
        app::Core::Bind bound(*b.core);
        EXPECT_FALSE(cloud::get_state().active);
        EXPECT_EQ(cloud::get_state().status, "idle");
    }
    EXPECT_EQ(cloud::get_state().status, "idle") << "the process's own link was touched";
    a.core.reset();  // ends the flow and waits for its polling thread
    const size_t polls = cloud.count(testing::cloud_route::PAIR_POLL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(cloud.count(testing::cloud_route::PAIR_POLL), polls);
}

// Each server pools its own browsers: a browser pooled for one shows in its pool stats alone, quitting
// all of one server's pooled browsers leaves the other's running, and a core that goes quits its own.
TEST(CoreTest, EachServerPoolsItsOwnBrowsers) {
    testing::ScratchRoots process_roots;
    browser::testing::FakeLauncher launcher;
    browser::BrowserFactory factory = [&] { return launcher(); };
    ServerHome a(18051), b(18052);
    for (ServerHome* home : {&a, &b}) {
        std::thread([&factory, home] {
            app::Core::Bind bound(*home->core);
            browser::get_or_create_browser("bilibili", factory);
        }).join();
    }
    ASSERT_EQ(launcher.launched.size(), 2u);
    json stats_a = a.call("GET", "/api/browser/pool/stats");
    json stats_b = b.call("GET", "/api/browser/pool/stats");
    ASSERT_EQ(stats_a["platforms_active"], 1) << stats_a.dump();
    ASSERT_EQ(stats_b["platforms_active"], 1) << stats_b.dump();
    EXPECT_EQ(stats_a["instances"][0]["pid"], 700001);
    EXPECT_EQ(stats_b["instances"][0]["pid"], 700002);

    EXPECT_EQ(a.call("POST", "/api/browser/pool/quit-all")["closed"], 1);
    EXPECT_EQ(launcher.launched[0]->quits, 1);
    EXPECT_EQ(launcher.launched[1]->quits, 0);
    EXPECT_EQ(b.call("GET", "/api/browser/pool/stats")["platforms_active"], 1);
    EXPECT_EQ(browser::get_pool_stats()["platforms_active"], 0) << "the process's pool was touched";

    b.core.reset();
    EXPECT_EQ(launcher.launched[1]->quits, 1);
}

}  // namespace
}  // namespace tarnwicket
