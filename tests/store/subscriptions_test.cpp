/*
 * Exercises the subscription store (creators, their accounts, the accounts' items and the
 * timeline) against an SQLite database. GoogleTest builds a new fixture for each test, and SetUp
 * creates the schema before the body runs. Creators and accounts are made through the store's own
 * functions, while items are inserted with plain SQL, since the tests need exact dates and read
 * flags. Results are then read back through the store or by raw row counts, so a refused write can
 * be told from one that failed halfway. The order of inserts matters in several tests, because
 * newer row ids break ties and order the lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "store/db.h"
#include "store/subscriptions.h"
#include "support/test_env.h"
#include "util/context.h"

namespace tarnwicket {
namespace {

using store::Connection;

// The fixture's helpers open a short-lived connection of their own for each call, so nothing here
// holds the database open while a store function under test runs.
class Subscriptions : public ::testing::Test {
protected:
    void SetUp() override { store::init_db(); }

    // Inserts an item directly and returns its row id. The title is "title " plus the item id, a
    // form that timeline_ids relies on to get the id back. An empty published_at stands for an
    // undated item. The account must exist already, so tests call store::add_account first.
    int64_t add_item(int64_t account_id, const std::string& item_id, const std::string& published_at, bool read = false) {
        Connection c(roots_.db_file());
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at, is_read) VALUES (?, ?, ?, ?, ?, ?)",
              account_id, item_id, "title " + item_id, "https://example.invalid/" + item_id, published_at, read ? 1 : 0);
        return c.last_insert_rowid();
    }

    // Returns the first column of the first row. The result of step() is not looked at, so the
    // query has to yield a row, as SELECT COUNT(*) does even on an empty table.
    int64_t count(const std::string& sql) {
        Connection c(roots_.db_file());
        auto s = c.prepare(sql);
        s.step();
        return s.int_at(0);
    }

    std::vector<std::string> timeline_ids(bool unread_only, int64_t limit = 100) {
        std::vector<std::string> out;
        // Dropping six characters removes the "title " prefix written by add_item: "title tie-b"
        // becomes "tie-b". A title shorter than six characters would make substr throw.
        for (const auto& i : store::list_timeline(unread_only, limit)) out.push_back(i.title.substr(6));
        return out;
    }

    // Built with the fixture object and therefore before SetUp calls init_db; the helpers take the
    // database path from it.
    testing::ScratchRoots roots_;
};

// The rows go in out of date order, so insertion order cannot pass for sorting. tie-a and tie-b
// share a timestamp and tie-b is inserted later, so its greater id puts it first. With a limit of
// 2 the same order is cut to new and tie-b, which shows that the limit applies after sorting.
TEST_F(Subscriptions, TimelineIsNewestFirstWithUndatedItemsLastAndTiesByNewerId) {
    int64_t cr = store::create_creator("Alice");
    int64_t acc = store::add_account(cr, "bilibili", "42", "Alice B");
    add_item(acc, "undated", "");
    add_item(acc, "old", "2024-01-01T08:00:00+08:00");
    add_item(acc, "new", "2024-03-01T08:00:00+08:00");
    add_item(acc, "tie-a", "2024-02-01T08:00:00+08:00");
    add_item(acc, "tie-b", "2024-02-01T08:00:00+08:00");

    EXPECT_EQ(timeline_ids(false), (std::vector<std::string>{"new", "tie-b", "tie-a", "old", "undated"}));
    EXPECT_EQ(timeline_ids(false, 2), (std::vector<std::string>{"new", "tie-b"}));

    auto rows = store::list_timeline(false, 1);
    // ASSERT rather than EXPECT, because indexing rows[0] of an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].creator_id, cr);
    EXPECT_EQ(rows[0].creator_name, "Alice");
    EXPECT_EQ(rows[0].platform, "bilibili");
    EXPECT_EQ(rows[0].platform_uid, "42");
    EXPECT_EQ(rows[0].account_id, acc);
    // add_item sets neither transcript_status nor a duration, so these two lines check what an
    // item has when its insert leaves them out.
    EXPECT_EQ(rows[0].transcript_status, "pending");
    EXPECT_FALSE(rows[0].duration_sec.has_value());
}

TEST_F(Subscriptions, UnreadOnlyHidesReadItemsAndAReadMarkTakesEffectAtOnce) {
    int64_t acc = store::add_account(store::create_creator("c"), "cctv", "col1");
    int64_t a = add_item(acc, "a", "2024-01-02");
    add_item(acc, "b", "2024-01-01", /*read=*/true);

    EXPECT_EQ(timeline_ids(true), (std::vector<std::string>{"a"}));
    EXPECT_EQ(timeline_ids(false), (std::vector<std::string>{"a", "b"}));

    EXPECT_TRUE(store::mark_read(a));
    EXPECT_TRUE(store::mark_read(a)) << "marking an already read item still matches its row";
    EXPECT_TRUE(timeline_ids(true).empty());
    EXPECT_EQ(timeline_ids(false).size(), 2u);
    // No item has this id, so no row matches. The result reports whether a row was found, not
    // whether the flag changed, which is why the repeated call above still gives true.
    EXPECT_FALSE(store::mark_read(999999));
}

TEST_F(Subscriptions, DisabledAccountKeepsItsItemsInTheTimeline) {
    int64_t acc = store::add_account(store::create_creator("c"), "weibo", "1001");
    add_item(acc, "x", "2024-05-05");
    EXPECT_TRUE(store::disable_account(acc));
    // Disabling twice gives true both times: as with mark_read, the answer depends on the account
    // existing, not on its state changing. The unknown id further down gives false.
    EXPECT_TRUE(store::disable_account(acc));
    EXPECT_EQ(timeline_ids(true), (std::vector<std::string>{"x"}));
    auto rows = store::list_accounts();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].enabled);
    EXPECT_TRUE(store::enable_account(acc));
    EXPECT_TRUE(store::list_accounts()[0].enabled);
    EXPECT_FALSE(store::enable_account(424242));
    EXPECT_FALSE(store::disable_account(424242));
}

TEST_F(Subscriptions, AddAccountForMissingCreatorNamesTheIdAndInsertsNothing) {
    try {
        store::add_account(777, "zhihu", "someone");
        // FAIL() records the failure and returns from the test body, so when no exception comes,
        // the checks after the try block are not run.
        FAIL() << "no error";
    } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), "creator 777 not found");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(Subscriptions, SamePlatformAccountTwiceEvenUnderAnotherCreatorIsRefused) {
    int64_t c1 = store::create_creator("one");
    int64_t c2 = store::create_creator("two");
    store::add_account(c1, "youtube", "SomeHandle");
    try {
        // The pair is refused although the creator and display name differ, so uniqueness covers
        // platform and uid alone. The count below then confirms that the first account is still
        // the sole row.
        store::add_account(c2, "youtube", "SomeHandle", "again");
        FAIL() << "no error";
    } catch (const InvalidValue& e) {
        // Caught as a plain invalid value, as the API layer does, and still of the specific kind.
        EXPECT_NE(dynamic_cast<const store::AccountAlreadyExists*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "account already exists: youtube/SomeHandle");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
    // The uid is compared as written: another case is another account.
    EXPECT_NO_THROW(store::add_account(c2, "youtube", "somehandle"));
}

TEST_F(Subscriptions, PlatformRefusedByTheTableCheckIsPlatformNotSupported) {
    int64_t c = store::create_creator("c");
    try {
        store::add_account(c, "facebook", "x");
        FAIL() << "no error";
    } catch (const InvalidValue& e) {
        // The handler catches by reference to the base class, so the object keeps its dynamic type
        // and the cast can find the specific kind. Catching by value would slice it and the cast
        // would give null.
        EXPECT_NE(dynamic_cast<const store::PlatformNotSupported*>(&e), nullptr);
        EXPECT_STREQ(e.what(), "platform 'facebook' not in allowed list (DB CHECK 约束过期，重启服务触发 migration)");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0);
}

TEST_F(Subscriptions, OtherIntegrityFailureCarriesTheDatabaseMessage) {
    {
        Connection c(roots_.db_file());
        // The trigger aborts the insert with its own message, a constraint failure that is neither
        // a duplicate pair nor a refused platform. It drives add_account into its general
        // integrity branch. The enclosing block closes this connection before the store is called.
        c.exec("CREATE TRIGGER refuse_accounts BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    }
    int64_t c = store::create_creator("c");
    try {
        store::add_account(c, "kuaishou", "k1");
        FAIL() << "no error";
    } catch (const store::AccountAlreadyExists&) {
        // The two specific types are caught ahead of InvalidValue because handlers are tried in
        // order and both derive from it. With the base first, a wrongly classified error would be
        // caught there instead.
        FAIL() << "wrong kind";
    } catch (const store::PlatformNotSupported&) {
        FAIL() << "wrong kind";
    } catch (const InvalidValue& e) {
        EXPECT_STREQ(e.what(), "db integrity error: refused by test");
    }
}

// Two threads add the same platform and uid under different creators. Whichever insert comes
// second must surface as AccountAlreadyExists, not as some other database error. Each round uses a
// new uid, so ten rounds leave exactly ten accounts.
TEST_F(Subscriptions, ConcurrentAddOfTheSamePairGivesOneSuccessAndOneAlreadyExists) {
    int64_t c1 = store::create_creator("one");
    int64_t c2 = store::create_creator("two");
    for (int round = 0; round < 10; ++round) {
        std::string uid = "race-" + std::to_string(round);
        std::atomic<int> ok{0}, exists{0}, other{0};
        // Holds both threads until the two have arrived, so that their inserts overlap as closely
        // as possible. A barrier of 2 needs exactly these two arrivals; with one thread fewer the
        // other would wait forever.
        std::barrier start(2);
        auto attempt = [&](int64_t creator) {
            start.arrive_and_wait();
            try {
                store::add_account(creator, "douyin", uid);
                ++ok;
            } catch (const store::AccountAlreadyExists&) {
                ++exists;
            } catch (...) {
                // An exception leaving a thread's function would end the whole process through
                // std::terminate. Counting it here turns it into an ordinary failed expectation.
                ++other;
            }
        };
        std::thread t1(util::carry_context(attempt), c1), t2(util::carry_context(attempt), c2);
        // The lambda refers to this round's uid, counters and barrier, so both threads must finish
        // before the loop body ends. Joining also makes the counter values final before they are
        // checked.
        t1.join();
        t2.join();
        EXPECT_EQ(ok.load(), 1) << uid;
        EXPECT_EQ(exists.load(), 1) << uid;
        EXPECT_EQ(other.load(), 0) << uid;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 10);
}

TEST_F(Subscriptions, DeleteCreatorRemovesAllItsAccountsAndItemsAndNothingElse) {
    int64_t gone = store::create_creator("gone");
    int64_t a1 = store::add_account(gone, "bilibili", "1");
    int64_t a2 = store::add_account(gone, "xiaohongshu", "abc");
    // The day is one appended digit, giving 2024-01-01 to 2024-01-03 here. The form holds only
    // while i + 1 stays below 10.
    for (int i = 0; i < 3; ++i) add_item(a1, "a1-" + std::to_string(i), "2024-01-0" + std::to_string(i + 1));
    for (int i = 0; i < 2; ++i) add_item(a2, "a2-" + std::to_string(i), "2024-02-0" + std::to_string(i + 1));
    int64_t kept = store::create_creator("kept");
    int64_t a3 = store::add_account(kept, "bilibili", "2");
    add_item(a3, "k", "2024-03-01");

    EXPECT_TRUE(store::delete_creator(gone));
    EXPECT_FALSE(store::delete_creator(gone));
    // Six items went in: three and two under the deleted creator and one under the kept one. One
    // left means that the five were removed through both accounts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM creators"), 1);
    EXPECT_EQ(timeline_ids(false), (std::vector<std::string>{"k"}));
}

TEST_F(Subscriptions, DeleteAccountRemovesItsItemsAndLeavesTheCreator) {
    int64_t cr = store::create_creator("c");
    int64_t a1 = store::add_account(cr, "tiktok", "t1");
    int64_t a2 = store::add_account(cr, "tiktok", "t2");
    add_item(a1, "one", "2024-01-01");
    add_item(a2, "two", "2024-01-02");
    EXPECT_TRUE(store::delete_account(a1));
    EXPECT_FALSE(store::delete_account(a1));
    // Counted in the items table itself, since orphaned rows could drop out of a timeline that
    // joins accounts and so go unnoticed there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM items WHERE account_id = " + std::to_string(a1)), 0);
    EXPECT_EQ(timeline_ids(false), (std::vector<std::string>{"two"}));
    EXPECT_TRUE(store::find_creator(cr).has_value());
    EXPECT_TRUE(store::delete_account(a2));
    EXPECT_TRUE(store::find_creator(cr).has_value()) << "a creator without accounts is left for the next start's clean-up";
}

TEST_F(Subscriptions, ListsAreNewestFirstAndAccountsFilterByCreator) {
    int64_t c1 = store::create_creator("first", "n1");
    int64_t c2 = store::create_creator("second");
    auto creators = store::list_creators();
    ASSERT_EQ(creators.size(), 2u);
    EXPECT_EQ(creators[0].id, c2);
    EXPECT_EQ(creators[1].name, "first");
    EXPECT_EQ(creators[1].note, "n1");
    // Nineteen characters is the length of a date and time to the second, such as "2024-01-01
    // 08:00:00": ten for the date, one separator, eight for the time.
    EXPECT_EQ(creators[1].created_at.size(), 19u) << creators[1].created_at;

    int64_t a1 = store::add_account(c1, "zhihu", "z1", "Z");
    int64_t a2 = store::add_account(c2, "zhihu", "z2");
    int64_t a3 = store::add_account(c1, "xiaoyuzhou", "p3");
    // One account is disabled before listing, so the sizes and positions below also show that
    // disabled accounts stay in both the full and the filtered list.
    store::disable_account(a3);
    auto all = store::list_accounts();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, a3);
    EXPECT_EQ(all[2].id, a1);
    EXPECT_EQ(all[2].display_name, "Z");
    EXPECT_FALSE(all[2].last_fetched_at.has_value());
    EXPECT_FALSE(all[2].created_at.empty());
    auto mine = store::list_accounts(c1);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].id, a3);
    EXPECT_EQ(mine[1].id, a1);
    EXPECT_EQ(store::list_accounts(c2)[0].id, a2);
    EXPECT_TRUE(store::list_accounts(999).empty());
}

TEST_F(Subscriptions, AnswerRecordsCarryExactlyTheirFields) {
    int64_t cr = store::create_creator("c");
    int64_t acc = store::add_account(cr, "bilibili", "9");
    add_item(acc, "i", "2024-01-01");
    auto a = store::list_accounts()[0];
    // The cast picks the to_json overload for the AccountOut base. The row itself also has
    // created_at, which must not appear among the keys.
    auto aj = store::to_json(static_cast<const store::AccountOut&>(a));
    std::vector<std::string> keys;
    for (auto& [k, v] : aj.items()) keys.push_back(k);
    // Comparing vectors checks the order as well as the set of keys. The expected order is not
    // alphabetical, so the JSON object has to keep its keys in insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "creator_id", "platform", "platform_uid", "display_name", "enabled",
                                              "last_fetched_at"}));
    EXPECT_TRUE(aj["enabled"].is_boolean());
    EXPECT_TRUE(aj["last_fetched_at"].is_null());

    auto ij = store::to_json(store::list_timeline(false, 1)[0]);
    keys.clear();
    for (auto& [k, v] : ij.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "account_id", "creator_id", "creator_name", "platform", "platform_uid",
                                              "title", "url", "cover_url", "duration_sec", "published_at", "is_read",
                                              "transcript_status", "transcript_source", "transcript_text"}));
    EXPECT_TRUE(ij["is_read"].is_boolean());
}

// Checks the query plans instead of timing. SQLite reports a "TEMP B-TREE" step when it has to
// sort rows itself, so its absence means the index already delivers the order. EXPLAIN QUERY PLAN
// describes the statement without running it, so the table can stay empty and the parameters
// unbound.
TEST_F(Subscriptions, TimelineWalksItsIndexWithoutSortingTheTable) {
    Connection c(roots_.db_file());
    for (bool unread : {true, false}) {
        auto s = c.prepare("EXPLAIN QUERY PLAN " + store::timeline_sql(unread));
        std::string plan;
        while (s.step()) plan += s.get_text("detail") + "\n";
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        EXPECT_NE(plan.find(unread ? "idx_items_unread_timeline" : "idx_items_timeline"), std::string::npos) << plan;
    }
    // Later pages start at the cursor inside the index rather than walking past what was already shown.
    store::TimelineFilter by_platform;
    by_platform.platform = "bilibili";
    for (bool unread : {true, false}) {
        auto s = c.prepare("EXPLAIN QUERY PLAN " + store::timeline_page_sql(unread, by_platform, true));
        std::string plan;
        while (s.step()) plan += s.get_text("detail") + "\n";
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
        // SEARCH means that SQLite seeks to a position in the index, where SCAN would walk it from
        // one end. The "published_ts<?" term below shows that the cursor's time is part of that
        // seek.
        EXPECT_NE(plan.find("SEARCH i USING INDEX"), std::string::npos) << plan;
        EXPECT_NE(plan.find("published_ts<?"), std::string::npos) << plan;
    }
}

TEST_F(Subscriptions, ItemIdentityNamesTheItemForTheCloud) {
    int64_t acc = store::add_account(store::create_creator("c"), "douyin", "MS4wLjABAAAAxyz");
    int64_t item = add_item(acc, "7300000000000000001", "2024-01-01");
    auto id = store::item_identity(item);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->platform, "douyin");
    EXPECT_EQ(id->platform_uid, "MS4wLjABAAAAxyz");
    EXPECT_EQ(id->platform_item_id, "7300000000000000001");
    // Only one item exists, so this id is certain to be unknown; the answer is then an empty
    // optional, not an error.
    EXPECT_FALSE(store::item_identity(item + 1000).has_value());
}

}  // namespace
}  // namespace tarnwicket
