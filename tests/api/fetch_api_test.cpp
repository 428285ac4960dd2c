// The fetch endpoints against a real tarnwicket-server with the mock sources.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "store/db.h"
#include "store/subscriptions.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::http_get;
using testing::http_send;

// A server of its own, with this process's store pointed at the server's database for seeding.
struct FetchApiTest : ::testing::Test {
    // Members are destroyed in reverse order, so db lets go of the database file before the server
    // that owns it goes away; start() keeps the same order.
    std::unique_ptr<testing::ServerProcess> srv;
    std::optional<testing::UseDatabase> db;

    // Can be called again in a test to get a server with other environment variables. The store is
    // detached from the old file first and attached to the new one last, so anything seeded before
    // the call stays behind in the old database.
    void start(std::map<std::string, std::string> env = {}) {
        db.reset();
        srv = std::make_unique<testing::ServerProcess>(env);
        db.emplace(srv->db_file());
    }
    void SetUp() override { start(); }

    // Every call creates a creator of its own, named after the uid, and returns the account's id.
    // The rows are written by this process straight into the server's database, not through the
    // API.
    int64_t account(const std::string& platform, const std::string& uid) {
        return store::add_account(store::create_creator("creator " + uid), platform, uid);
    }
    // An empty body comes back as a null JSON value, while a body that is not JSON throws. The
    // status is saved before parsing.
    json post(const std::string& path) {
        auto a = http_send(srv->port(), "POST", path, "");
        last_status = a.status;
        return a.body.empty() ? json() : json::parse(a.body);
    }
    json get(const std::string& path) {
        auto a = http_get(srv->port(), path);
        last_status = a.status;
        return a.body.empty() ? json() : json::parse(a.body);
    }
    // Holds the status of the latest post() or get() only, so it must be checked before the next
    // request.
    int last_status = 0;
};

TEST_F(FetchApiTest, RunAnswersTheCountOfEveryEnabledAccount) {
    int64_t a = account("bilibili", "1");
    int64_t b = account("youtube", "UC2");
    int64_t off = account("weibo", "3");
    store::disable_account(off);

    json r = post("/api/fetch/run");
    ASSERT_EQ(last_status, 200) << r;
    // The ids are strings because JSON object keys must be. The disabled account is missing from
    // the results, not listed with 0. The extra parentheses keep the commas inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(r, (json{{"results", {{std::to_string(a), 10}, {std::to_string(b), 10}}}}));
    // The mock sources offer the same items again, and items already stored do not count as new.
    r = post("/api/fetch/run");
    EXPECT_EQ(r, (json{{"results", {{std::to_string(a), 0}, {std::to_string(b), 0}}}}));
    // Two accounts with ten items each make 20; the limit of 100 leaves room for duplicates to
    // show if the second run had stored any.
    EXPECT_EQ(store::list_timeline(false, 100).size(), 20u);
}

TEST_F(FetchApiTest, OneAccountFetchAnswersItsNewItems) {
    int64_t a = account("douyin", "d1");
    int64_t off = account("kuaishou", "k1");
    store::disable_account(off);

    EXPECT_EQ(post("/api/accounts/" + std::to_string(a) + "/fetch"), (json{{"account_id", a}, {"new_items", 10}}));
    EXPECT_EQ(post("/api/accounts/" + std::to_string(a) + "/fetch"), (json{{"account_id", a}, {"new_items", 0}}));
    // A disabled account and an id that does not exist both give the normal answer with 0 new
    // items; only an id that is not a number is rejected, with 422.
    EXPECT_EQ(post("/api/accounts/" + std::to_string(off) + "/fetch"), (json{{"account_id", off}, {"new_items", 0}}));
    EXPECT_EQ(post("/api/accounts/424242/fetch"), (json{{"account_id", 424242}, {"new_items", 0}}));
    post("/api/accounts/abc/fetch");
    EXPECT_EQ(last_status, 422);
}

TEST_F(FetchApiTest, AFetchThatRaisesAnswers500AndTheRunGoesOn) {
    int64_t good = account("zhihu", "z1");
    int64_t bad = account("zhihu", "z2");
    // The server's store refuses to finish this one account's unit of work.
    store::transact([&](store::Connection& c) {
        // The trigger is part of the database schema, so it also acts on the server's own
        // connections. It aborts the update that stamps this account's last_fetched_at and leaves
        // other accounts alone. The id is pasted into the text because SQLite allows no bound
        // parameters in a trigger.
        c.exec("CREATE TRIGGER refuse BEFORE UPDATE OF last_fetched_at ON accounts WHEN OLD.id = " +
               std::to_string(bad) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    // Fetched by itself, the failing account turns the whole request into a 500, and the answer
    // holds a general text, not the trigger's message.
    json r = post("/api/accounts/" + std::to_string(bad) + "/fetch");
    EXPECT_EQ(last_status, 500);
    EXPECT_EQ(r["detail"], "Internal Server Error");
    r = post("/api/fetch/run");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(r["results"][std::to_string(good)], 10);
    // In a run of all accounts, -1 marks a failed fetch, which keeps it apart from 0, a fetch that
    // found nothing new.
    EXPECT_EQ(r["results"][std::to_string(bad)], -1);
}

TEST_F(FetchApiTest, LogsAndStatusShowTheRecentFetches) {
    int64_t a = account("cctv", "news");
    int64_t b = account("tiktok", "t1");
    post("/api/accounts/" + std::to_string(a) + "/fetch");
    post("/api/accounts/" + std::to_string(b) + "/fetch");

    json logs = get("/api/fetch/logs");
    ASSERT_EQ(last_status, 200);
    ASSERT_EQ(logs.size(), 2u);
    // The newest log comes first, so b, fetched second, is at index 0.
    EXPECT_EQ(logs[0]["account_id"], b);
    EXPECT_EQ(logs[0]["platform"], "tiktok");
    EXPECT_EQ(logs[0]["creator_name"], "creator t1");
    EXPECT_EQ(logs[0]["new_items"], 10);
    EXPECT_EQ(logs[0]["ok"], true);
    EXPECT_EQ(logs[1]["account_id"], a);
    EXPECT_EQ(get("/api/fetch/logs?limit=1").size(), 1u);
    // The limit runs from 1 to 200: 200 is accepted though only two logs exist, while 201, 0 and a
    // non-number are refused.
    EXPECT_EQ(get("/api/fetch/logs?limit=200").size(), 2u);
    for (const char* bad : {"/api/fetch/logs?limit=201", "/api/fetch/logs?limit=0", "/api/fetch/logs?limit=x"}) {
        get(bad);
        EXPECT_EQ(last_status, 422) << bad;
    }

    json st = get("/api/fetch/status");
    ASSERT_EQ(last_status, 200);
    std::vector<std::string> keys;
    for (auto& [k, v] : st.items()) keys.push_back(k);
    // The JSON library iterates object keys in sorted order, so this list is alphabetical whatever
    // order the server wrote. The comparison is exact, and a new key in the answer must be added
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{"in_progress", "in_progress_count", "max_parallel", "recent"}));
    // Both fetch requests have already been answered, so nothing can still be under way.
    EXPECT_EQ(st["in_progress"], json::array());
    EXPECT_EQ(st["in_progress_count"], 0);
    EXPECT_GE(st["max_parallel"].get<int>(), 1);
    EXPECT_EQ(st["recent"], logs);
}

TEST_F(FetchApiTest, StatusCountsARunOfAllAccountsWhileItLasts) {
    // One account at a time, a second each: the run stands part-way for two seconds, long enough for a
    // poll on a loaded machine to land there.
    start({{"FETCH_MAX_PARALLEL", "1"}, {"TARNWICKET_TEST_MOCK_FETCH_DELAY_MS", "1000"}});
    EXPECT_TRUE(get("/api/fetch/progress")["run"].is_null()) << "no run yet";
    for (const char* uid : {"1", "2", "3"}) account("bilibili", uid);

    // The request blocks until the run is over, so it needs a thread of its own while this one
    // polls. It calls http_send directly because post() would write last_status at the same time
    // as get() does here.
    std::thread runner([&] { http_send(srv->port(), "POST", "/api/fetch/run", ""); });
    json mid;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // With one account a second, done is 1 from about the first second to the next and 2 for
        // the second after that, which leaves room for many polls 50 ms apart.
        json run = get("/api/fetch/progress")["run"];
        // Part-way: some accounts done, not all (the run is still "running" for a moment after the last
        // one while it closes).
        if (run.is_object() && run["running"] == true && run["done"].get<int>() >= 1 && run["done"].get<int>() < 3) {
            mid = run;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    // Join before any ASSERT: leaving the test with a thread still joinable would terminate the
    // whole test program.
    runner.join();
    ASSERT_TRUE(mid.is_object()) << "the run was never seen part-way";
    EXPECT_EQ(mid["total"], 3);
    EXPECT_TRUE(mid["finished_at"].is_null());

    json done = get("/api/fetch/progress")["run"];
    EXPECT_EQ(done["running"], false);
    EXPECT_EQ(done["total"], 3);
    EXPECT_EQ(done["done"], 3);
    EXPECT_EQ(done["failed"], 0);
    // Three accounts with ten mock items each.
    EXPECT_EQ(done["new_items"], 30);
    EXPECT_GE(done["finished_at"].get<double>(), done["started_at"].get<double>());
}

// No request starts a fetch here; the items can only come from the server's own timer.
TEST(FetchApiSchedule, AShortFetchIntervalFillsTheTimelineOnItsOwn) {
    testing::ServerProcess srv(std::map<std::string, std::string>{{"FETCH_INTERVAL_SECONDS", "1"}, {"FETCH_PAGE_SIZE", "4"}});
    testing::UseDatabase db(srv.db_file());
    store::add_account(store::create_creator("Dora"), "xiaoyuzhou", "pod1");
    // The timer may fire before the account is added, so an empty timeline just means polling
    // again, for at most 20 seconds.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t n = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        auto a = http_get(srv.port(), "/api/timeline?unread_only=false");
        if (a.status == 200) n = json::parse(a.body).size();
        if (n >= 4) break;
        std::this_thread::sleep_for(100ms);
    }
    // The page size of 4 sets the count. The interval is one second, so further rounds may already
    // have run, and they must not add the same items again.
    EXPECT_EQ(n, 4u) << srv.output();
    EXPECT_NE(srv.output().find("scheduled fetch start (local-only mode)"), std::string::npos);
}

}  // namespace
}  // namespace tarnwicket
