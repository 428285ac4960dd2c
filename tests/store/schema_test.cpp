/*
 * Starts the store on scratch database files, some new and some first laid out by hand in an older
 * shape, and then looks at the outcome through plain SQL. The scratch roots come first in each
 * test, because init_db takes no path and works on the file they name. Where a test prepares a
 * file itself, it does so in an inner block, which closes that connection before the next start.
 * The rest is read back over a connection opened afterwards, so the checks see what reached the
 * file.
 */
#include <gtest/gtest.h>

#include "store/db.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using store::Connection;

// The fixed order by type and name makes two dumps of the same schema equal as strings, whatever
// order the objects were created in.
std::string dump_schema(Connection& c) {
    std::string out;
    auto s = c.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (s.step()) out += s.get_text("type") + " " + s.get_text("name") + " " + s.get_text("sql") + "\n";
    return out;
}

// The result of step is not checked, so the query has to yield a row. A COUNT without GROUP BY
// does so even on an empty table, where it gives 0.
int64_t count(Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    s.step();
    return s.int_at(0);
}

TEST(Schema, StartingTwiceChangesNothing) {
    testing::ScratchRoots roots;
    store::init_db();
    std::string first;
    {
        // The rows put in here let the second start show that it keeps data as well as schema.
        // Creator 1 is the row inserted just before, the first id in an empty table.
        Connection c(roots.db_file());
        c.exec("INSERT INTO creators(name, note) VALUES ('a', '')");
        c.exec("INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (1, 'cctv', 'x')");
        first = dump_schema(c);
    }
    store::init_db();
    Connection c(roots.db_file());
    // Comparing the stored SQL of each object, not just the names, also catches an index or table
    // that came back with another definition.
    EXPECT_EQ(dump_schema(c), first);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM accounts"), 1);
    // Equal dumps would also result if both starts left these indexes out, so their presence is
    // checked on its own.
    EXPECT_NE(first.find("idx_items_transcript_status"), std::string::npos);
    EXPECT_NE(first.find("idx_items_cloud_pending"), std::string::npos);
}

// A file from the first releases: four platforms in the check constraint, items without the transcript
// and push columns, and a creator left without accounts.
TEST(Schema, OldFileIsUpgradedKeepingIdsFlagsAndTimes) {
    testing::ScratchRoots roots;
    {
        Connection c(roots.db_file());
        // The ids leave gaps (accounts 7 and 9, creators 3 and 4), so a rebuild that numbered the
        // rows afresh would show. Account 7 is disabled and has a fetch time, account 9 is enabled
        // and has none: both values of the flag, and both a set and a NULL time, have to come
        // through the copy.
        c.exec(R"(
            CREATE TABLE creators (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT NOT NULL,
                                   created_at TEXT NOT NULL DEFAULT (datetime('now')));
            CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT,
                creator_id INTEGER NOT NULL REFERENCES creators(id) ON DELETE CASCADE,
                platform TEXT NOT NULL CHECK (platform IN ('bilibili','xiaohongshu','douyin','kuaishou')),
                platform_uid TEXT NOT NULL, display_name TEXT DEFAULT '', last_fetched_at TEXT,
                enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
                UNIQUE(platform, platform_uid));
            CREATE TABLE items (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL, platform_item_id TEXT NOT NULL,
                title TEXT NOT NULL, url TEXT NOT NULL, cover_url TEXT, duration_sec INTEGER,
                published_at TEXT NOT NULL, fetched_at TEXT, is_read INTEGER NOT NULL DEFAULT 0,
                UNIQUE(account_id, platform_item_id));
            INSERT INTO creators VALUES (3, 'kept', '', '2020-01-01 00:00:00'), (4, 'orphan', '', '2020-01-01 00:00:00');
            INSERT INTO accounts VALUES (7, 3, 'douyin', 'd1', 'D', '2021-02-03 04:05:06', 0, '2020-05-05 05:05:05');
            INSERT INTO accounts VALUES (9, 3, 'bilibili', 'b1', '', NULL, 1, '2020-06-06 06:06:06');
            INSERT INTO items (id, account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, is_read)
                VALUES (11, 7, 'v1', 't', 'u', '', 30, '2024-01-01T00:00:00+00:00', 1);
        )");
    }
    store::init_db();
    Connection c(roots.db_file());
    {
        auto s = c.prepare("SELECT id, creator_id, platform, enabled, last_fetched_at, created_at FROM accounts ORDER BY id");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.get_int("id"), 7);
        EXPECT_EQ(s.get_int("enabled"), 0);
        EXPECT_EQ(s.get_text("last_fetched_at"), "2021-02-03 04:05:06");
        EXPECT_EQ(s.get_text("created_at"), "2020-05-05 05:05:05");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.get_int("id"), 9);
        // A missing fetch time has to stay NULL and not turn into an empty string on the way.
        EXPECT_TRUE(s.is_null("last_fetched_at"));
        // No third row: the upgrade neither doubled an account nor added one.
        EXPECT_FALSE(s.step());
    }
    {
        auto s = c.prepare("SELECT transcript_status, transcript_text, cloud_pushed_at, is_read FROM items WHERE id = 11");
        ASSERT_TRUE(s.step());
        // Item 11 was written before these columns existed, so what it shows here are the values
        // the upgrade gives to old rows.
        EXPECT_EQ(s.get_text("transcript_status"), "pending");
        EXPECT_EQ(s.get_text("transcript_text"), "");
        EXPECT_TRUE(s.is_null("cloud_pushed_at"));
        EXPECT_EQ(s.get_int("is_read"), 1);
    }
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM creators WHERE id = 4"), 0) << "orphan creator survived";
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM creators WHERE id = 3"), 1);
    // The new platforms are accepted after the rebuild, and the ids continue after the old ones.
    c.exec("INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (3, 'cctv', 'c1')");
    // The highest old id is 9, so the new account has to get 10 or more; a lower one would mean
    // that numbering began again in the rebuilt table.
    EXPECT_GT(c.last_insert_rowid(), 9);
    // SQLite drops a table's indexes together with the table, and the old file had no index of
    // this name, so the upgrade has to create it itself.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_accounts_creator'"), 1);
}

TEST(Schema, ConstraintsHold) {
    testing::ScratchRoots roots;
    store::init_db();
    Connection c(roots.db_file());
    c.exec("INSERT INTO creators(name, note) VALUES ('a', ''), ('b', '')");
    c.exec("INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (1, 'bilibili', 'u1')");
    struct Case {
        const char* sql;
        bool ok;
    };
    // The cases run in order on one connection, and the later ones build on the earlier. The same
    // uid is refused again on bilibili, even for another creator, but accepted on douyin; that
    // accepted row becomes account 2, which the last case uses. Item id 'p' is likewise refused
    // twice under account 1 and accepted under account 2.
    const Case cases[] = {
        {"INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (1, 'facebook', 'u2')", false},
        {"INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (2, 'bilibili', 'u1')", false},
        {"INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (2, 'douyin', 'u1')", true},
        {"INSERT INTO items(account_id, platform_item_id, title, url, cover_url, duration_sec, published_at) "
         "VALUES (1, 'p', 't', 'u', '', NULL, '')", true},
        {"INSERT INTO items(account_id, platform_item_id, title, url, cover_url, duration_sec, published_at) "
         "VALUES (1, 'p', 't2', 'u2', '', NULL, '')", false},
        {"INSERT INTO items(account_id, platform_item_id, title, url, cover_url, duration_sec, published_at) "
         "VALUES (2, 'p', 't', 'u', '', NULL, '')", true},
    };
    for (const auto& k : cases) {
        if (k.ok) {
            EXPECT_NO_THROW(c.exec(k.sql)) << k.sql;
        } else {
            EXPECT_THROW(c.exec(k.sql), store::IntegrityError) << k.sql;
        }
    }
    // SQLite enforces foreign keys per connection and by default leaves them off, so the cascade
    // also shows that Connection turns them on.
    c.exec("DELETE FROM creators WHERE id = 1");
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM accounts WHERE creator_id = 1"), 0) << "accounts not removed by cascade";
    // Account 2 belongs to creator 2 and outlives the delete, so its item is still there to be
    // read.
    auto s = c.prepare("SELECT fetched_at FROM items LIMIT 1");
    ASSERT_TRUE(s.step());
    // A value such as '2024-01-01 00:00:00' has 10 characters of date, a space and 8 of time, 19
    // in all.
    EXPECT_EQ(s.get_text("fetched_at").size(), 19u) << "fetched_at should default to datetime('now')";
}

TEST(Schema, UnitOfWorkCommitsOrRollsBackAsAWhole) {
    testing::ScratchRoots roots;
    store::init_db();
    store::transact([](Connection& c) { c.exec("INSERT INTO creators(name, note) VALUES ('kept', '')"); });
    // The exception has to do two things: undo the insert made before it, and still reach the
    // caller with its own type.
    EXPECT_THROW(store::transact([](Connection& c) {
                     c.exec("INSERT INTO creators(name, note) VALUES ('lost', '')");
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    Connection c(roots.db_file());
    // Just 'kept' is left; a count of 2 would mean that the failed unit had been committed.
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM creators"), 1);
    auto s = c.prepare("PRAGMA journal_mode");
    s.step();
    EXPECT_EQ(s.text_at(0), "wal");
}

// A file whose timeline indexes ordered by the publish text gets indexes on the instant, keeps its
// rows and texts, and orders items of different UTC offsets by time.
TEST(Schema, TextOrderedTimelineIndexesAreRebuiltOnTheInstant) {
    testing::ScratchRoots roots;
    store::init_db();
    {
        Connection c(roots.db_file());
        // The old definitions go in under the names the current indexes use, so a start that
        // checked for the names alone would leave them as they are. The INSERT gives no
        // published_ts, which the database has to derive from published_at.
        c.exec("DROP INDEX idx_items_timeline; DROP INDEX idx_items_unread_timeline;"
               "CREATE INDEX idx_items_timeline ON items(published_at DESC, id DESC);"
               "CREATE INDEX idx_items_unread_timeline ON items(is_read, published_at DESC, id DESC);"
               "INSERT INTO creators(name, note) VALUES ('a', '');"
               "INSERT INTO accounts(creator_id, platform, platform_uid) VALUES (1, 'douyin', 'd');"
               "INSERT INTO items (account_id, platform_item_id, title, url, published_at) VALUES"
               " (1, 'bj', 't', 'u', '2024-06-01T10:00:00+08:00'), (1, 'utc', 't', 'u', '2024-06-01T03:00:00+00:00');");
    }
    store::init_db();
    Connection c(roots.db_file());
    for (const char* name : {"idx_items_timeline", "idx_items_unread_timeline"}) {
        auto s = c.prepare("SELECT sql FROM sqlite_master WHERE name = ?");
        s.bind(1, std::string(name));
        ASSERT_TRUE(s.step()) << name;
        EXPECT_NE(s.get_text("sql").find("published_ts"), std::string::npos) << s.get_text("sql");
    }
    auto s = c.prepare("SELECT platform_item_id, published_at FROM items ORDER BY published_ts DESC, id DESC");
    ASSERT_TRUE(s.step());
    // 10:00 at +08:00 is 02:00 UTC, an hour before the other item's 03:00 UTC. Ordered as text,
    // 'T10' would come ahead of 'T03' and put 'bj' first.
    EXPECT_EQ(s.get_text("platform_item_id"), "utc");
    EXPECT_EQ(s.get_text("published_at"), "2024-06-01T03:00:00+00:00");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.get_text("platform_item_id"), "bj");
    EXPECT_EQ(s.get_text("published_at"), "2024-06-01T10:00:00+08:00");
}

TEST(Schema, TimelineOrderNeedsNoSort) {
    testing::ScratchRoots roots;
    store::init_db();
    Connection c(roots.db_file());
    // With is_read fixed to one value, an index on is_read, published_ts and id already yields the
    // wanted order; the query without that condition needs the index that starts at published_ts.
    for (const char* q : {"SELECT id FROM items WHERE is_read = 0 ORDER BY published_ts DESC, id DESC LIMIT 500",
                          "SELECT id FROM items ORDER BY published_ts DESC, id DESC LIMIT 500"}) {
        auto s = c.prepare(std::string("EXPLAIN QUERY PLAN ") + q);
        std::string plan;
        while (s.step()) plan += s.get_text("detail") + "\n";
        // SQLite reports "USE TEMP B-TREE FOR ORDER BY" when it has to sort the rows itself. With
        // a LIMIT that would still mean reading every matching row before the first 500 are known.
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << q << "\n" << plan;
    }
}

}  // namespace
}  // namespace tarnwicket
