// A server killed with SIGKILL in the middle of a fetch of every account loses nothing it had stored
// and leaves no account half-stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "store/db.h"
#include "support/seed.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;

constexpr int ACCOUNTS = 500;
constexpr int ITEMS_PER_ACCOUNT = 10;  // FETCH_PAGE_SIZE of the server


int64_t fetched_accounts() {
    return store::read([](store::Connection& c) {
        auto s = c.prepare("SELECT COUNT(*) FROM accounts WHERE last_fetched_at IS NOT NULL");
        s.step();
        return s.int_at(0);
    });
}

struct Outcome {
    int64_t fetched = 0;  // accounts with last_fetched_at set after the kill
    bool killed_midway = false;
};

// One attempt: start a fetch of every account, kill the server once some but not all are stored,
// then check the file.
Outcome kill_during_fetch() {
    testing::ServerProcess srv(std::map<std::string, std::string>{{"FETCH_PAGE_SIZE", std::to_string(ITEMS_PER_ACCOUNT)}});
    testing::UseDatabase db(srv.db_file());
    testing::seed_accounts(ACCOUNTS);

    std::thread request([port = srv.port()] { testing::http_send(port, "POST", "/api/fetch/run", ""); });
    auto deadline = std::chrono::steady_clock::now() + 60s;
    int64_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        seen = fetched_accounts();
        if (seen >= 150) break;
        std::this_thread::sleep_for(1ms);
    }
    srv.process().kill_group(SIGKILL);
    srv.process().wait_for(10s);
    request.join();

    Outcome out;
    // The file as the killed process left it (write-ahead log included), read afresh.
    store::Connection c(srv.db_file());
    {
        auto s = c.prepare("PRAGMA integrity_check");
        EXPECT_TRUE(s.step());
        EXPECT_EQ(s.text_at(0), "ok");
    }
    auto s = c.prepare(
        "SELECT a.id, a.last_fetched_at, (SELECT COUNT(*) FROM items i WHERE i.account_id = a.id) AS n "
        "FROM accounts a ORDER BY a.id");
    int rows = 0;
    while (s.step()) {
        ++rows;
        bool stamped = !s.is_null("last_fetched_at");
        int64_t n = s.get_int("n");
        if (stamped) {
            ++out.fetched;
            EXPECT_EQ(n, ITEMS_PER_ACCOUNT) << "account " << s.get_int("id") << " is stamped but holds " << n;
        } else {
            EXPECT_EQ(n, 0) << "account " << s.get_int("id") << " holds items of an unfinished fetch";
        }
    }
    EXPECT_EQ(rows, ACCOUNTS);
    out.killed_midway = seen >= 150 && out.fetched < ACCOUNTS;
    return out;
}

TEST(FetchSigkill, EveryAccountIsAllOrNothingAfterAKillMidFetch) {
    // The mock fetch is quick; should a run finish before the kill lands, try again on a new server.
    Outcome o;
    for (int attempt = 0; attempt < 5 && !o.killed_midway && !HasFailure(); ++attempt) o = kill_during_fetch();
    EXPECT_TRUE(o.killed_midway) << "the server was never killed mid-run (fetched " << o.fetched << ")";
    std::cout << "accounts stored before the kill: " << o.fetched << " of " << ACCOUNTS << "\n";
    EXPECT_GT(o.fetched, 0);
    EXPECT_LT(o.fetched, ACCOUNTS);
}

}  // namespace
}  // namespace tarnwicket
