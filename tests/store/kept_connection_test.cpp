// A connection kept for many units of work, with the statements it keeps for reuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using store::Connection;

uintmax_t wal_bytes(const std::filesystem::path& db) {
    std::error_code ec;
    auto n = std::filesystem::file_size(db.string() + "-wal", ec);
    return ec ? 0 : n;
}

struct KeptConnection : ::testing::Test {
    testing::ScratchRoots roots;
    void SetUp() override {
        store::init_db();
        store::transact([](Connection& c) {
            c.exec("CREATE TABLE t (a TEXT NOT NULL, b TEXT NOT NULL)");
            for (int i = 0; i < 5; ++i) c.run("INSERT INTO t (a, b) VALUES (?, ?)", "a" + std::to_string(i), "b" + std::to_string(i));
        });
    }
};

// A kept SELECT left part-read must not keep the connection on its snapshot once its use ends: the
// log could then never start over while the connection lives (a whole run of fetches).
TEST_F(KeptConnection, AKeptStatementHoldsNoSnapshotOnceItsUseEnds) {
    Connection kept(roots.db_file());
    std::string first = store::read(kept, [](Connection& c) {
        auto s = c.cached("SELECT a FROM t ORDER BY a");
        EXPECT_TRUE(s->step());
        return s->text_at(0);  // four rows left unread
    });
    EXPECT_EQ(first, "a0");

    Connection other(roots.db_file());
    sqlite3_busy_timeout(other.raw(), 0);
    other.exec("PRAGMA wal_autocheckpoint=0");
    store::transact(other, [](Connection& c) {
        for (int i = 0; i < 200; ++i) c.run("INSERT INTO t (a, b) VALUES (?, ?)", std::string(500, 'x'), "y");
    });
    ASSERT_GT(wal_bytes(roots.db_file()), 0u);
    auto s = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int_at(0), 0) << "the checkpoint was blocked by a reader";
    s.reset();
    EXPECT_EQ(wal_bytes(roots.db_file()), 0u);

    // The kept statement still works for its next use, and sees the new rows.
    EXPECT_EQ(store::read(kept, [](Connection& c) {
                  auto n = c.cached("SELECT COUNT(*) FROM t");
                  n->step();
                  return n->int_at(0);
              }),
              205);
}

// Another connection changes the schema while this one keeps statements prepared before: the kept
// ones follow the new schema (a new trigger fires, a rebuilt table's columns are read by name).
TEST_F(KeptConnection, AKeptStatementFollowsSchemaChangesMadeElsewhere) {
    Connection kept(roots.db_file());
    auto insert = [&](const std::string& a) {
        store::transact(kept, [&](Connection& c) {
            auto s = c.cached("INSERT INTO t (a, b) VALUES (?, 'b')");
            s->bind(1, a);
            s->step();
        });
    };
    auto read_a_of = [&](const std::string& b) {
        return store::read(kept, [&](Connection& c) {
            auto s = c.cached("SELECT * FROM t WHERE b = ?");
            s->bind(1, b);
            return s->step() ? s->get_text("a") : std::string("(none)");
        });
    };
    insert("first");
    EXPECT_EQ(read_a_of("b3"), "a3");

    store::transact([](Connection& c) {
        c.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON t WHEN NEW.a = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        // The same table with its columns the other way round.
        c.exec("CREATE TABLE t2 (b TEXT NOT NULL, a TEXT NOT NULL)");
        c.exec("INSERT INTO t2 (b, a) SELECT b, a FROM t");
        c.exec("DROP TABLE t");
        c.exec("ALTER TABLE t2 RENAME TO t");
        c.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON t WHEN NEW.a = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    EXPECT_EQ(read_a_of("b3"), "a3");
    EXPECT_THROW(insert("bad"), store::IntegrityError);
    insert("good");
    EXPECT_EQ(store::read([](Connection& c) {
                  auto s = c.prepare("SELECT COUNT(*) FROM t WHERE a IN ('first', 'good', 'bad')");
                  s.step();
                  return s.int_at(0);
              }),
              2);
}

// The same SQL used again while its kept statement is still in use gets a statement of its own.
TEST_F(KeptConnection, TwoUsesOfOneKeptStatementAtOnceDoNotMix) {
    Connection kept(roots.db_file());
    const std::string sql = "SELECT a FROM t WHERE b >= ? ORDER BY a";
    std::vector<std::string> pairs;
    store::read(kept, [&](Connection& c) {
        auto outer = c.cached(sql);
        outer->bind(1, "b3");
        while (outer->step()) {
            auto inner = c.cached(sql);
            inner->bind(1, "b4");
            ASSERT_TRUE(inner->step());
            pairs.push_back(outer->text_at(0) + "/" + inner->text_at(0));
        }
    });
    EXPECT_EQ(pairs, (std::vector<std::string>{"a3/a4", "a4/a4"}));
}

}  // namespace
}  // namespace tarnwicket
