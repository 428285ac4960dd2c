// The cloud endpoints of a running server, against the fake cloud.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/db.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudFault;
using testing::HttpAnswer;
namespace route = testing::cloud_route;

// Runs a real server process against a fake cloud, with its own temporary configuration directory.
// A test prepares the cloud's answers or faults, calls start() once, and then talks to the server
// over HTTP; the request helpers need server_, so they come after start(). The helpers that expect
// status 200 also collect the answers for the token check at the end of a test.
class CloudApi : public ::testing::Test {
protected:
    // `settings` is the stored settings document; the environment names the fake cloud unless told not to.
    void start(json settings, bool env_endpoint = true, std::map<std::string, std::string> extra_env = {}) {
        // The directory and the settings file must be in place before the process is created,
        // since the server is pointed at them through its environment.
        std::filesystem::create_directories(config_.path() / "config");
        util::write_file_atomic(config_.path() / "config" / "settings.json", settings.dump());
        std::map<std::string, std::string> env{{"TARNWICKET_CONFIG_DIR", (config_.path() / "config").string()}};
        if (env_endpoint) env["TARNWICKET_CLOUD_ENDPOINT"] = cloud_.endpoint();
        // Applied last, so a test can override the two variables set above.
        for (auto& [k, v] : extra_env) env[k] = v;
        server_ = std::make_unique<testing::ServerProcess>(env);
    }
    // Fetches a path that must answer 200 and returns the parsed body. The status check does not
    // stop the test, and a body that is not JSON makes parse throw, so paths meant to fail go
    // through send() or http_get instead.
    json get(const std::string& path) {
        HttpAnswer a = testing::http_get(server_->port(), path);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        bodies_ += a.body;
        return json::parse(a.body);
    }
    json send_json(const std::string& path, const json& body) {
        HttpAnswer a = testing::http_send(server_->port(), "POST", path, body.dump());
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        bodies_ += a.body;
        return json::parse(a.body);
    }
    json post(const std::string& path) {
        HttpAnswer a = testing::http_send(server_->port(), "POST", path, "");
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        bodies_ += a.body;
        return json::parse(a.body);
    }
    // Nothing the server answered or logged holds the token.
    void expect_token_kept_secret() {
        // bodies_ holds just what get, send_json and post received; answers taken through send()
        // are not searched.
        EXPECT_EQ(bodies_.find(cloud_.token()), std::string::npos);
        std::string log = server_->output();
        // Without some output, the search for the token below would pass without proving anything.
        EXPECT_FALSE(log.empty());
        EXPECT_EQ(log.find(cloud_.token()), std::string::npos);
    }

    // Returns the raw answer and leaves the status to the caller, which suits refusals and
    // requests made on another thread. A null body is sent as empty text, not as the JSON word
    // null.
    HttpAnswer send(const std::string& method, const std::string& path, const json& body = nullptr) {
        return testing::http_send(server_->port(), method, path, body.is_null() ? "" : body.dump());
    }
    // An account belongs to a creator, so a creator is made first and its id goes into the second
    // path. The returned account id is what add_item and the fetch path expect.
    int64_t add_account(const std::string& platform, const std::string& uid) {
        auto c = send("POST", "/api/creators", {{"name", "C-" + uid}});
        EXPECT_EQ(c.status, 200) << c.body;
        auto a = send("POST", "/api/creators/" + std::to_string(json::parse(c.body)["id"].get<int64_t>()) + "/accounts",
                      {{"platform", platform}, {"platform_uid", uid}});
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body)["id"].get<int64_t>();
    }
    // Items written straight into the server's database file, as a fetch would leave them.
    int64_t add_item(int64_t account, const std::string& id, const std::string& published_at,
                     const std::string& text = "", const std::string& source = "") {
        // This is a second connection to the database, opened while the server runs and closed on
        // return.
        store::Connection c(server_->db_file());
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at, transcript_text, "
              "transcript_source) VALUES (?, ?, ?, ?, ?, ?, ?)",
              account, id, "t-" + id, "https://example.invalid/" + id, published_at, text, source);
        return c.last_insert_rowid();
    }

    // Members are destroyed in reverse order, so the server object goes before the configuration
    // directory and the fake cloud that it was started with. Keep server_ declared after both.
    testing::FakeCloud cloud_;
    util::TempDir config_{std::filesystem::temp_directory_path(), "tw-cloudapi-"};
    std::unique_ptr<testing::ServerProcess> server_;
    std::string bodies_;
};

TEST_F(CloudApi, HeartbeatFeedsStatusAndUpdateStatusWhileOnlyTheEnvironmentNamesTheCloud) {
    // Both limits lie above the client's 0.2.22: the latest is 0.2.30 and the minimum 0.3, so
    // update_available and below_min must both come out true.
    cloud_.set_heartbeat_answer({{"latest_client_version", "0.2.30"}, {"min_client_version", "0.3"},
                                 {"download_url", "https://dl.example/tw"}});
    // No cloud_endpoint is stored here; that gap is what separates "configured" from "connected"
    // further down.
    start({{"cloud_token", cloud_.token()}});
    ASSERT_TRUE(cloud_.wait_for(route::HEARTBEAT, 1, 15s)) << server_->output();
    auto hb = cloud_.requests_to(route::HEARTBEAT).at(0);
    EXPECT_EQ(hb.header("Authorization"), "Bearer " + cloud_.token());
    json body = hb.json();
    ASSERT_EQ(body["platforms"].size(), 10u);
    EXPECT_EQ(body["client_version"], "0.2.22");
    EXPECT_EQ(body["fetch_logs_summary"]["success_24h"], 0);

    // The answer is recorded just after the request arrived.
    json u;
    // The lambda keeps each polled answer in u, so the full comparison below runs on the last one
    // seen, and a timeout shows up there as a readable difference.
    testing::eventually([&] { return (u = get("/api/update-status"))["latest"] == "0.2.30"; }, testing::EVENT_LIMIT, 50ms);
    EXPECT_EQ(u, json::parse(R"({"current":"0.2.22","latest":"0.2.30","min_supported":"0.3",
        "download_url":"https://dl.example/tw","update_available":true,"below_min":true})"));

    // (the scheduler's plan probe asks for client-me at start; the status must not)
    size_t me_before = cloud_.count(route::ME);
    json s = get("/api/cloud/status");
    // "configured" follows the stored endpoint, which is empty, while "connected" follows the
    // heartbeat that reached the cloud through the environment's endpoint.
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["endpoint"], "");
    EXPECT_EQ(s["has_token"], true);
    EXPECT_EQ(s["auth_failed"], false);
    EXPECT_EQ(cloud_.count(route::ME), me_before);

    // The self-test and the credits use the stored endpoint, which is empty here.
    EXPECT_EQ(post("/api/cloud/test"), json::parse(R"({"endpoint_ok":false,"token_ok":false,"message":"未配置 cloud_endpoint"})"));
    EXPECT_EQ(get("/api/cloud/credits"), json::parse(R"({"configured":false,"balance_cny":0.0,
        "total_contributed_cny":0.0,"total_redeemed_cny":0.0,"rate_per_min":0.045})"));
    expect_token_kept_secret();
}

TEST_F(CloudApi, RefusedHeartbeatShowsAsAuthFailureWithAFriendlyText) {
    // Set before start(), so that the very first heartbeat is already refused.
    cloud_.fail(route::HEARTBEAT, CloudFault::http(403));
    start({{"cloud_token", cloud_.token()}, {"cloud_endpoint", cloud_.endpoint()}});
    ASSERT_TRUE(cloud_.wait_for(route::HEARTBEAT, 1, 15s));
    json s;
    // The request reaches the cloud before the server has recorded the refusal, hence the polling.
    testing::eventually([&] { return (s = get("/api/cloud/status"))["auth_failed"] == true; }, testing::EVENT_LIMIT, 50ms);
    EXPECT_EQ(s["auth_failed"], true);
    EXPECT_EQ(s["connected"], false);
    EXPECT_EQ(s["configured"], true);
    EXPECT_EQ(s["is_local_endpoint"], true);
    EXPECT_EQ(s["cloud_last_error"], "暂时无法连接云端，稍后会自动重试");
    EXPECT_TRUE(s["last_cloud_ok_at"].is_null());
    expect_token_kept_secret();
}

TEST_F(CloudApi, SelfTestAndCreditsAnswerEveryCloudState) {
    cloud_.set_me({{"email", "u@example.com"}, {"plan", "pro"}, {"max_sources", 200}});
    cloud_.set_credits({{"balance_cny", 12.5}, {"total_contributed_cny", 20.0}, {"total_redeemed_cny", 7.5},
                        {"rate_per_min", 0.05}});
    // The stored endpoint ends in a slash and is the only one given, so the checks below also
    // prove that the slash does no harm to the request paths.
    start({{"cloud_token", cloud_.token()}, {"cloud_endpoint", cloud_.endpoint() + "/"}}, /*env_endpoint=*/false);

    json t = post("/api/cloud/test");
    EXPECT_EQ(t["endpoint_ok"], true);
    EXPECT_EQ(t["token_ok"], true);
    EXPECT_EQ(t["message"], "已连接 — 用户 u@example.com · 套餐 pro · 订阅上限 200");
    EXPECT_EQ(t["user"]["email"], "u@example.com");
    json c = get("/api/cloud/credits");
    EXPECT_EQ(c["configured"], true);
    EXPECT_EQ(c["balance_cny"], 12.5);

    struct Case {
        const char* name;
        const char* route;
        CloudFault fault;
        std::string message;
    };
    std::vector<Case> cases = {
        {"health 503", route::HEALTH, CloudFault::http(503), "SaaS 返回 HTTP 503"},
        {"me 401", route::ME, CloudFault::http(401), "token 已失效或被禁用（401）"},
        {"me 500", route::ME, CloudFault::http(500), "token 验证返回 HTTP 500"},
    };
    // Each case breaks one route and heals it afterwards, so that a fault cannot colour the
    // message of the next case. Breaking the health route yields the HTTP message, breaking the
    // user route a token message.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cloud_.fail(k.route, k.fault);
        EXPECT_EQ(post("/api/cloud/test")["message"], k.message);
        cloud_.heal_all();
    }
    cloud_.fail(route::ME, CloudFault::close());
    t = post("/api/cloud/test");
    EXPECT_EQ(t["token_ok"], false);
    // rfind with position 0 is a "starts with" test. Only the fixed prefix is compared, because
    // the text after it describes the connection error.
    EXPECT_EQ(t["message"].get<std::string>().rfind("token 验证失败: ", 0), 0u) << t["message"];
    cloud_.heal_all();

    // Credits never fail: a broken answer gives the zero record, still configured.
    for (auto fault : {CloudFault::http(500), CloudFault::not_json(), CloudFault::close()}) {
        cloud_.fail(route::CREDITS, fault);
        c = get("/api/cloud/credits");
        EXPECT_EQ(c["configured"], true);
        EXPECT_EQ(c["balance_cny"], 0.0);
        // The cloud was given a rate of 0.05, so 0.045 proves that the default record is returned
        // and not the answer fetched earlier.
        EXPECT_EQ(c["rate_per_min"], 0.045);
    }
    expect_token_kept_secret();
}

TEST_F(CloudApi, PendingListAndPushByHand) {
    start({{"cloud_token", cloud_.token()}});
    int64_t acc = add_account("bilibili", "31415926");
    // The later item is inserted first. Getting "first" with limit=1 therefore shows that the list
    // goes by publication time and not by insertion order.
    add_item(acc, "later", "2024-06-05T00:00:00Z");
    add_item(acc, "first", "2024-06-01T00:00:00Z", "三个字", "subtitle");

    json p = get("/api/cloud/pending?limit=1");
    EXPECT_EQ(p["count"], 1);
    EXPECT_EQ(p["items"][0]["platform_item_id"], "first");
    EXPECT_EQ(p["items"][0]["platform"], "bilibili");
    EXPECT_EQ(p["items"][0]["title"], "t-first");
    EXPECT_EQ(p["items"][0]["transcript_source"], "subtitle");
    // Three characters, though nine bytes in UTF-8: the length is counted in code points.
    EXPECT_EQ(p["items"][0]["transcript_len"], 3);
    EXPECT_EQ(get("/api/cloud/pending")["count"], 2);

    // The accepted batch range is 1 to 200, so the values just outside it and a non-number must be
    // refused with 422 before anything is pushed; the counts below rely on both items still
    // waiting.
    for (const char* bad : {"/api/cloud/push?batch=0", "/api/cloud/push?batch=201", "/api/cloud/push?batch=x"}) {
        HttpAnswer a = send("POST", bad);
        EXPECT_EQ(a.status, 422) << bad << ": " << a.body;
        EXPECT_TRUE(json::parse(a.body).contains("detail")) << bad;
    }
    for (const char* bad : {"/api/cloud/pending?limit=0", "/api/cloud/pending?limit=201"})
        EXPECT_EQ(testing::http_get(server_->port(), bad).status, 422) << bad;

    // A batch of one takes the oldest item, which is the one with the transcript; the cloud files
    // it under platform/uid/item id.
    json r = post("/api/cloud/push?batch=1");
    EXPECT_EQ(r["pushed"], 1);
    EXPECT_EQ(r["cloud_response"]["created"], 1);
    EXPECT_EQ(cloud_.reported().at("bilibili/31415926/first")["subtitle_text"], "三个字");
    EXPECT_EQ(get("/api/cloud/pending")["count"], 1);
    // Without a batch parameter the default applies, and the single remaining item goes.
    EXPECT_EQ(post("/api/cloud/push")["pushed"], 1);
    json s = get("/api/cloud/status");
    EXPECT_EQ(s["pushed_count"], 2);
    EXPECT_EQ(s["pending_count"], 0);
    EXPECT_TRUE(s["last_pushed_at"].is_string());
    expect_token_kept_secret();
}

TEST_F(CloudApi, AFetchPushesItsItemsAtOnce) {
    start({{"cloud_token", cloud_.token()}});
    int64_t acc = add_account("bilibili", "271828");
    HttpAnswer f = send("POST", "/api/accounts/" + std::to_string(acc) + "/fetch");
    ASSERT_EQ(f.status, 200) << f.body;
    // Must hold first: with no new items, an empty pending list would say nothing about the push.
    ASSERT_GT(json::parse(f.body)["new_items"].get<int>(), 0);
    // The post-fetch push has run by the time the fetch answers.
    EXPECT_EQ(get("/api/cloud/pending")["count"], 0);
    EXPECT_FALSE(cloud_.reported().empty());
    for (const auto& [key, item] : cloud_.reported()) {
        EXPECT_EQ(key.rfind("bilibili/271828/", 0), 0u) << key;
        EXPECT_FALSE(item["title"].get<std::string>().empty()) << key;
    }
    expect_token_kept_secret();
}

TEST_F(CloudApi, AHungCloudLeavesTheServerResponsiveAndTheQueueIntact) {
    start({{"cloud_token", cloud_.token()}});
    int64_t acc = add_account("weibo", "u1");
    add_item(acc, "w1", "2024-06-01T00:00:00Z");
    add_item(acc, "w2", "2024-06-02T00:00:00Z");
    // The hang is far longer than the checks below should take, so the push is still open while
    // they run.
    cloud_.fail(route::REPORT, CloudFault::hang_for(50s));

    HttpAnswer pushed;
    // The push blocks until the cloud lets go, so it needs its own thread. It writes to pushed,
    // which may be read only after the join.
    std::thread pusher([&] { pushed = send("POST", "/api/cloud/push"); });
    // EXPECT and not ASSERT: a fatal failure would return here and destroy a joinable std::thread,
    // which terminates the whole test program.
    EXPECT_TRUE(cloud_.wait_for(route::REPORT, 1, 10s));
    // While the push waits on the cloud, the server keeps answering.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(testing::http_get(server_->port(), "/api/health").status, 200);
        // Items being sent still count as pending; they leave the queue only after the cloud has
        // accepted them.
        EXPECT_EQ(get("/api/cloud/pending")["count"], 2);
    }
    // Has to come before the join, which would otherwise wait for the hang to run out.
    cloud_.release_hangs();
    pusher.join();
    ASSERT_EQ(pushed.status, 200) << pushed.body;
    // A push that failed on the cloud's side still answers 200; the failure is told by
    // "transient", with nothing pushed and no cloud response.
    EXPECT_EQ(json::parse(pushed.body), json::parse(R"({"pushed":0,"cloud_response":null,"transient":true})"));
    EXPECT_EQ(get("/api/cloud/pending")["count"], 2);

    // Each other fault is transient too; once the cloud is back the same items go.
    for (auto fault : {CloudFault::http(500), CloudFault::close(), CloudFault::not_json()}) {
        cloud_.fail(route::REPORT, fault);
        EXPECT_EQ(post("/api/cloud/push")["transient"], true);
        EXPECT_EQ(get("/api/cloud/pending")["count"], 2);
    }
    cloud_.heal_all();
    EXPECT_EQ(post("/api/cloud/push")["pushed"], 2);
    expect_token_kept_secret();
}

TEST_F(CloudApi, SubscriptionsFollowTheCloudBothWays) {
    // Mirrored at start-up.
    cloud_.add_subscription("bilibili", "from-cloud", "云端UP");
    start({{"cloud_token", cloud_.token()}});
    json accounts = get("/api/accounts");
    // Fatal on purpose, since the next lines index the first account.
    ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
    EXPECT_EQ(accounts[0]["platform_uid"], "from-cloud");
    EXPECT_EQ(accounts[0]["display_name"], "云端UP");

    // Local changes reach the cloud.
    auto c = send("POST", "/api/creators", {{"name", "本地"}});
    int64_t creator = json::parse(c.body)["id"];
    for (const char* uid : {"d1", "d2"})
        ASSERT_EQ(send("POST", "/api/creators/" + std::to_string(creator) + "/accounts",
                       {{"platform", "douyin"}, {"platform_uid", uid}, {"display_name", "本地"}})
                      .status,
                  200);
    // One subscription mirrored from the cloud plus the two accounts just added.
    EXPECT_EQ(cloud_.subscriptions().size(), 3u);
    EXPECT_EQ(cloud_.requests_to(route::SUB_ADD).at(0).json()["platform"], "douyin");

    // Deleting a creator removes each of its accounts from the cloud, so the next reconcile does not
    // bring them back.
    ASSERT_EQ(send("DELETE", "/api/creators/" + std::to_string(creator)).status, 200);
    // Of the three, d1 and d2 left with their creator; the mirrored one belongs to another creator
    // and stays.
    ASSERT_EQ(cloud_.subscriptions().size(), 1u) << cloud_.subscriptions().dump();
    EXPECT_EQ(cloud_.subscriptions()[0]["account_id"], "from-cloud");
    // A reconcile by hand: the unchanged counts here and below show that neither side brings the
    // deleted accounts back.
    json r = post("/api/cloud/sync_subscriptions");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["message"], "云端 1 个订阅·无变化");
    EXPECT_EQ(get("/api/accounts").size(), 1u);
    expect_token_kept_secret();
}

TEST_F(CloudApi, PairingThroughTheEndpoints) {
    // The pairing page is "opened" by a do-nothing browser: no window, no traffic.
    start(json::object(), true, {{"BROWSER", "true"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", ""}});
    struct Bad {
        std::string body;
        int status;
    };
    // An endpoint that is text but holds only blanks and a slash is refused with 400 and a
    // message; a missing or non-text endpoint is refused with 422.
    for (const auto& b : std::vector<Bad>{{R"({"endpoint": "  / "})", 400}, {R"({})", 422}, {R"({"endpoint": 5})", 422}}) {
        HttpAnswer a = testing::http_send(server_->port(), "POST", "/api/cloud/pair/start", b.body);
        EXPECT_EQ(a.status, b.status) << b.body << ": " << a.body;
        if (b.status == 400) {
            EXPECT_EQ(json::parse(a.body)["detail"], "endpoint 不能为空");
        }
    }
    // None of the refused requests may have begun a flow.
    EXPECT_EQ(get("/api/cloud/pair/status")["status"], "idle");

    // The typed address differs from the fake cloud's on purpose. The environment's endpoint takes
    // precedence, which the stored value confirms after pairing.
    json s = send_json("/api/cloud/pair/start", {{"endpoint", "what-the-user-typed.example"}});
    EXPECT_EQ(s["status"], "waiting") << s.dump();
    std::string code = s["code"];
    // The fake cloud can be told to confirm only now, because the code is known only from the
    // answer to the start request.
    cloud_.set_pair_answer(code, "confirmed", cloud_.token());
    // The server asks every few seconds; a loaded machine stretches the gap, so the wait is for the
    // answer with a limit well past several rounds.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         s["status"] == "waiting" && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        s = get("/api/cloud/pair/status");
    }
    // If the loop ran out of time, s still says "waiting" and the failure appears here.
    EXPECT_EQ(s["status"], "confirmed");
    EXPECT_EQ(s["message"], "绑定成功，已写入本地配置");
    // The environment's endpoint is the one stored.
    json st = get("/api/cloud/status");
    EXPECT_EQ(st["endpoint"], cloud_.endpoint());
    EXPECT_EQ(st["configured"], true);

    // A new flow, cancelled.
    json again = send_json("/api/cloud/pair/start", {{"endpoint", "cloud.example/"}});
    // A finished pairing does not block another: the flow goes from confirmed to waiting, and the
    // cancel below returns it to idle.
    EXPECT_EQ(again["status"], "waiting");
    json c = post("/api/cloud/pair/cancel");
    EXPECT_EQ(c["status"], "idle");
    EXPECT_EQ(c["message"], "已取消");
    expect_token_kept_secret();
}

TEST_F(CloudApi, TheWorkerTickDoesTheCloudsTasksInPullMode) {
    // The subscription gives the server a local account for the first task. The second task names
    // an account that exists nowhere, so one success and one failure are expected.
    cloud_.add_subscription("cctv", "news-column", "新闻");
    cloud_.add_task("cctv", "news-column");
    cloud_.add_task("cctv", "not-here");
    // A tick each second lets the worker pick up the tasks well within the wait.
    start({{"cloud_token", cloud_.token()}}, true, {{"WORKER_TICK_INTERVAL_SECONDS", "1"}});
    // Waits for at least two completions; the exact count is asserted afterwards, so a task
    // reported twice by then fails the test.
    testing::eventually([&] { return cloud_.completions().size() >= 2; }, testing::EVENT_LIMIT, 50ms);
    auto done = cloud_.completions();
    ASSERT_EQ(done.size(), 2u) << server_->output();
    std::map<long long, json> by_task;
    // Indexed by task id so that the order in which the completions arrive does not matter.
    for (const auto& c : done) by_task[c.task_id] = c.body;
    json ok = by_task.at(cloud_.tasks().at(0).task_id);
    EXPECT_EQ(ok["ok"], true) << ok.dump();
    EXPECT_FALSE(ok["items"].empty());
    EXPECT_EQ(ok["items"][0]["platform"], "cctv");
    // A task without a local account is still reported back, with the reason, rather than dropped.
    EXPECT_EQ(by_task.at(cloud_.tasks().at(1).task_id)["error"], "local account not found for cctv/not-here");
    expect_token_kept_secret();
}

}  // namespace
}  // namespace tarnwicket
