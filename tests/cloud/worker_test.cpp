// The fetch worker against the fake cloud's coordinator: claims, fencing tokens, the login gate, the
// missing account, pacing per platform and the circuit breaker, with fetching played by a hook.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cloud/worker.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"

namespace tarnwicket {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace route = testing::cloud_route;

// Runs the fetch worker through whole ticks against the fake cloud's task queue. A tick claims a
// task, looks up the local account, asks the login gate, calls the fetch hook and sends a
// completion, and goes on until a claim ends it. The hook records account and time, then runs
// during_fetch, then throws for the accounts in failing_accounts, so a test can act in mid-fetch
// or force an error. The gate answers the same for every platform, and logins marked expired are
// collected in expired.
struct CloudWorkerTest : testing::LinkedClient {
    struct Fetch {
        int64_t account_id;
        double at;
    };
    std::mutex mu;
    std::vector<Fetch> fetches;
    std::set<int64_t> failing_accounts;
    std::function<void(int64_t)> during_fetch;
    std::pair<bool, std::string> gate{true, ""};
    std::vector<std::pair<std::string, std::string>> expired;

    void SetUp() override {
        LinkedClient::SetUp();
        cloud::WorkerSettings ws;
        ws.fetch_page_size = 10;
        link.get().worker.settings = ws;
        cloud::CloudHooks h;
        h.fetch_account = [this](int64_t id, int) -> int64_t {
            {
                std::lock_guard lk(mu);
                fetches.push_back({id, now.load()});
            }
            if (during_fetch) during_fetch(id);
            // The exception's text travels on: the worker sends it to the cloud as the error of
            // the completion.
            if (failing_accounts.count(id)) throw std::runtime_error("fixture page would not load");
            // Reports no new items. What a completion carries therefore comes from the items a
            // test has stored locally.
            return 0;
        };
        h.login_gate = [this](const std::string&) { return gate; };
        h.mark_login_expired = [this](const std::string& p, const std::string& r) { expired.emplace_back(p, r); };
        cloud::set_cloud_hooks(h);
    }
    std::vector<testing::FakeCloud::Completion> completions() { return cloud.completions(); }
};

TEST_F(CloudWorkerTest, AnEmptyClaimEndsTheTick) {
    cloud.set_claim_reason("warmup");
    EXPECT_EQ(cloud::run_tick().dump(), R"({"processed":0,"failed":0,"skipped":0})");
    EXPECT_EQ(cloud.count(route::CLAIM), 1u);
    auto rq = cloud.requests_to(route::CLAIM).at(0);
    // Tasks are claimed one at a time, so no other task sits leased while one is being fetched.
    EXPECT_EQ(rq.json(), (json{{"max_tasks", 1}}));
    EXPECT_EQ(rq.header("X-Tarnwicket-Client-Version"), "0.2.22");

    shell::settings::update_partial({{"cloud_token", ""}});
    // Without a token "skipped" holds a reason in place of a count, and no claim is sent: the
    // total stays at 1.
    EXPECT_EQ(cloud::run_tick().dump(), R"({"skipped":"not_configured"})");
    EXPECT_EQ(cloud.count(route::CLAIM), 1u);
}

TEST_F(CloudWorkerTest, ATaskIsFetchedAndCompletedWithTheNewestItems) {
    testing::LogCapture logs;
    int64_t acc = account("bilibili", "271828");
    // The account starts disabled to show that a task from the cloud overrides that and still gets
    // fetched.
    store::disable_account(acc);
    item(acc, "old", "2024-01-01T00:00:00Z");
    item(acc, "new", "2024-02-01T00:00:00Z");
    long long task = cloud.add_task("bilibili", "271828");

    EXPECT_EQ(cloud::run_tick().dump(), R"({"processed":1,"failed":0,"skipped":0})");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].account_id, acc);
    EXPECT_TRUE(store::find_account(acc)->enabled) << "a task re-enables its account";
    auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].task_id, task);
    EXPECT_TRUE(done[0].accepted);
    // The token handed out with the claim must come back unchanged, since the cloud uses it to
    // tell the current lease holder from an earlier one.
    EXPECT_EQ(done[0].body["fencing_token"], cloud.tasks().at(0).fencing_token);
    EXPECT_EQ(done[0].body["ok"], true);
    EXPECT_EQ(done[0].body["error"], "");
    ASSERT_EQ(done[0].body["items"].size(), 2u);
    EXPECT_EQ(done[0].body["items"][0]["external_id"], "new");
    // new=0 is the fetch hook's return value, while reported=2 counts the stored items sent along.
    // The two numbers are independent.
    EXPECT_TRUE(logs.contains("task " + std::to_string(task) + " done: bilibili/271828 new=0 reported=2 (server created=2 updated=0)"));
    EXPECT_TRUE(logs.contains("worker tick done: processed=1 failed=0 skipped=0"));
}

TEST_F(CloudWorkerTest, TasksThatCannotBeDoneHereFailWithTheirReason) {
    testing::LogCapture logs;
    // Neither the client nor the cloud's subscription list knows this account, so the reconcile
    // cannot help. The task is still completed, with ok false and an empty item list.
    cloud.add_task("douyin", "123");
    EXPECT_EQ(cloud::run_tick()["failed"], 1);
    EXPECT_EQ(cloud.count(route::SUBSCRIPTIONS), 1u) << "a reconcile is tried before giving up";
    auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body["ok"], false);
    EXPECT_EQ(done[0].body["items"], json::array());
    EXPECT_EQ(done[0].body["error"], "local account not found for douyin/123");

    // Not logged in: no fetch, the login marked expired, the circuit breaker untouched.
    account("weibo", "w1");
    cloud.add_task("weibo", "w1");
    // The gate gives no reason of its own, so the default text 需扫码登录 has to appear both in the
    // completion error and in the expiry mark.
    gate = {false, ""};
    EXPECT_EQ(cloud::run_tick()["failed"], 1);
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(completions().at(1).body["error"], "NEED_LOGIN: weibo 需扫码登录");
    EXPECT_EQ(expired, (std::vector<std::pair<std::string, std::string>>{{"weibo", "需扫码登录"}}));
    EXPECT_EQ(cloud::platform_fail_count("weibo"), 0);

    // The account the reconcile brings along is found on the second look.
    cloud.add_subscription("zhihu", "z9", "知乎作者");
    cloud.add_task("zhihu", "z9");
    gate = {true, ""};
    EXPECT_EQ(cloud::run_tick()["processed"], 1);
}

TEST_F(CloudWorkerTest, RepeatedFailuresCoolThePlatformDown) {
    testing::LogCapture logs;
    std::vector<int64_t> accs;
    for (int i = 0; i < 4; ++i) {
        accs.push_back(account("kuaishou", "k" + std::to_string(i)));
        failing_accounts.insert(accs.back());
        cloud.add_task("kuaishou", "k" + std::to_string(i));
    }
    // Three failures open the breaker; the fourth task is released, comes straight back and ends the tick.
    ordered_json r = cloud::run_tick();
    EXPECT_EQ(r.dump(), R"({"processed":0,"failed":3,"skipped":1})");
    EXPECT_EQ(fetches.size(), 3u);
    EXPECT_EQ(cloud::platform_fail_count("kuaishou"), 3);
    // The cool-down runs from the third failed fetch, not from the start of the tick.
    EXPECT_DOUBLE_EQ(cloud::platform_cooldown_until("kuaishou"), fetches.back().at + 600);
    EXPECT_TRUE(logs.contains("平台 kuaishou 连续失败 3 次 → 退避冷却 600s（风控加固 circuit-breaker）"));
    ASSERT_EQ(cloud.releases().size(), 1u);
    EXPECT_EQ(cloud.releases()[0].first, cloud.tasks().at(3).task_id);
    // Claims: three failed tasks, the released one, and the same one again.
    EXPECT_EQ(cloud.count(route::CLAIM), 5u);
    EXPECT_EQ(completions().at(0).body["error"], "fixture page would not load");

    // After the cool-down the next failure doubles it.
    advance(601);
    failing_accounts.insert(account("kuaishou", "k4"));
    cloud.add_task("kuaishou", "k4");
    EXPECT_EQ(cloud::run_tick()["failed"], 1);
    EXPECT_DOUBLE_EQ(cloud::platform_cooldown_until("kuaishou"), fetches.back().at + 1200);

    // A success clears the count: the next failure counts as the first again.
    advance(1201);
    account("kuaishou", "good");
    cloud.add_task("kuaishou", "good");
    EXPECT_EQ(cloud::run_tick()["processed"], 1);
    EXPECT_EQ(cloud::platform_fail_count("kuaishou"), 0);
    EXPECT_EQ(cloud::platform_cooldown_until("kuaishou"), 0);
    // "k0" is still among the failing accounts. Its failure counts as 1, below the three that open
    // the breaker, so no cool-down is set.
    cloud.add_task("kuaishou", "k0");
    cloud::run_tick();
    EXPECT_EQ(cloud::platform_fail_count("kuaishou"), 1);
    EXPECT_EQ(cloud::platform_cooldown_until("kuaishou"), 0);
}

// The hook stores an item and then lets another client take the task, so the completion goes out
// with an outdated fencing token. The cloud answers 409 and keeps none of the items. The tick
// counts the task as failed, and the item is not marked as pushed, so the ordinary push can still
// deliver it.
TEST_F(CloudWorkerTest, AStaleFencingTokenDiscardsTheCompletionAndKeepsTheItemsQueued) {
    testing::LogCapture logs;
    account("xiaoyuzhou", "pod");
    long long task = cloud.add_task("xiaoyuzhou", "pod");
    // While this client fetches, its lease lapses and another client takes the task over.
    during_fetch = [&](int64_t id) {
        item(id, "ep1");
        cloud.take_over(task);
    };
    EXPECT_EQ(cloud::run_tick()["failed"], 1);
    auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].accepted);
    EXPECT_TRUE(cloud.reported().empty());
    EXPECT_EQ(queued(), 1) << "the item stays local, waiting for the push";
    EXPECT_TRUE(logs.contains("complete 409 lease lost task=" + std::to_string(task)));
}

TEST_F(CloudWorkerTest, ManyTasksAreWorkedThroughWithPacingPerPlatform) {
    const std::vector<std::string> platforms = {"bilibili", "douyin", "weibo", "zhihu", "cctv"};
    std::map<int64_t, std::string> platform_of;
    // Fifty accounts spread over five platforms give ten accounts each. With four tasks per
    // account that makes 200 tasks, 40 per platform.
    for (int i = 0; i < 50; ++i) {
        const std::string& p = platforms[i % platforms.size()];
        std::string uid = p + "-" + std::to_string(i);
        platform_of[account(p, uid)] = p;
        for (int k = 0; k < 4; ++k) cloud.add_task(p, uid);
    }
    long long processed = 0;
    // One tick need not empty the queue, so ticks repeat until all 200 are done. The limit of 30
    // turns a stalled worker into a failed check instead of an endless loop.
    for (int tick = 0; tick < 30 && processed < 200; ++tick) processed += cloud::run_tick()["processed"].get<long long>();
    EXPECT_EQ(processed, 200);
    EXPECT_EQ(fetches.size(), 200u);

    // No two fetches of one platform closer than the minimum gap (on the worker's own clock).
    std::map<std::string, double> last;
    for (const auto& f : fetches) {
        const std::string& p = platform_of.at(f.account_id);
        // The first fetch of a platform has no predecessor to be measured against.
        if (last.count(p)) {
            // The small tolerance absorbs rounding from adding up waits in floating point. Fetches
            // of different platforms may lie closer together than 8 seconds.
            EXPECT_GE(f.at - last[p], 8.0 - 1e-6) << p;
        }
        last[p] = f.at;
    }
    // One completion per lease, every one accepted.
    std::set<std::pair<long long, long long>> leases;
    for (const auto& c : completions()) {
        EXPECT_TRUE(c.accepted);
        // A lease is the pair of task and fencing token, so a task claimed again under a new token
        // would count separately. insert reports false for a pair already present, which exposes a
        // completion sent twice.
        EXPECT_TRUE(leases.insert({c.task_id, c.fencing_token}).second) << "task " << c.task_id << " completed twice";
    }
    EXPECT_EQ(leases.size(), 200u);
}

}  // namespace
}  // namespace tarnwicket
