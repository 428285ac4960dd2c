// Search over titles, summaries and transcripts: the index kept in step by the database itself, Chinese
// two-character words told apart from characters that merely occur apart, and marked, escaped excerpts.
#include <gtest/gtest.h>

#include "store/db.h"
#include "store/search.h"
#include "store/subscriptions.h"
#include "support/test_env.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

using store::Connection;

// Keeps the order and any repeats of the hits, so comparing with an expected list checks ranking
// and duplicates as well as membership.
std::vector<std::string> titles(const std::vector<store::SearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.item.title);
    return out;
}

// Each test runs twice, once on the few items it adds and once with the padding in front of them,
// and has to give the same answer both times. Items go in through add, straight into the table,
// and are looked for through find, which calls the real search. Nothing in between tells the
// search about new rows.
class Search : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        store::init_db();
        int64_t cr = store::create_creator("Alice");
        account_ = store::add_account(cr, "bilibili", "42", "Alice B");
        // With padding, more newer items than a search reads directly, none matching, stand in front of
        // the items under test, so the answer has to come from the index rather than from the newest items.
        if (GetParam()) {
            Connection c(roots_.db_file());
            // One transaction around the 1500 inserts; without it each would be committed on its
            // own, which is far slower.
            c.begin(true);
            auto s = c.prepare(
                "INSERT INTO items (account_id, platform_item_id, title, url, published_at, summary, transcript_text) "
                "VALUES (?, ?, ?, '', '2030-01-01T00:00:00+08:00', ?, ?)");
            for (int i = 0; i < 1500; ++i) {
                // The padding is dated 2030 and the tests' own items 2024, so it stays in front of
                // them. A new test must not search for words that stand in these three texts, or
                // the padding turns up in its answer.
                s.bind_all(account_, "pad" + std::to_string(i), "填充 padding " + std::to_string(i), "无关的摘要",
                           std::string(300, 'z'));
                s.step();
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the next round depends on this.
                s.reset();
            }
            c.commit();
        }
    }

    // Rows are written with plain SQL, as any client of the file may write them.
    int64_t add(const std::string& title, const std::string& summary = "", const std::string& transcript = "",
                const std::string& published_at = "2024-01-01T00:00:00+08:00", bool read = false) {
        Connection c(roots_.db_file());
        // The counter keeps platform_item_id unique within the account, as the table demands. The
        // "id" prefix keeps these rows apart from the "pad" ones.
        const std::string n = std::to_string(++n_);
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at, is_read, summary, transcript_text) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              account_, "id" + n, title, "https://example.invalid/" + n, published_at,
              read ? 1 : 0, summary, transcript);
        // SQLite keeps this value per connection, so it has to be asked of the connection that did
        // the insert. With padding the ids do not start at 1, so tests should use the id returned
        // here.
        return c.last_insert_rowid();
    }

    // Gives back titles alone, so items within one test need different titles to be told apart.
    std::vector<std::string> find(const std::string& q, bool unread_only = false, int64_t limit = 100) {
        return titles(store::search_items(q, unread_only, limit));
    }

    // Built before SetUp runs, so init_db there already works on the scratch file. GoogleTest
    // makes a new fixture object for each test, which gives each its own file and starts n_ at 0
    // again.
    testing::ScratchRoots roots_;
    int64_t account_ = 0;
    int n_ = 0;
};

TEST_P(Search, TwoCharacterChineseWordIsFoundWhereItStandsAndNotWhereItsCharactersStandApart) {
    // The dates fall from the first item to the last, so the expected lists, newest first, follow
    // the order of these calls.
    add("今天的经济新闻", "", "", "2024-01-05T00:00:00+08:00");
    add("播客第三期", "", "主持人谈到经济和就业", "2024-01-04T00:00:00+08:00");
    add("经过济南的列车", "经常去济南", "经，济", "2024-01-03T00:00:00+08:00");  // both characters, never adjacent
    add("结尾是经济", "", "", "2024-01-02T00:00:00+08:00");                       // the word's last two characters
    add("经济", "", "", "2024-01-01T00:00:00+08:00");                             // the whole text

    // The third item has to stay out although it holds both characters: in its title another
    // character stands between them, in its transcript a comma. An index that skipped punctuation
    // and saw the two as neighbours would wrongly find it.
    EXPECT_EQ(find("经济"), (std::vector<std::string>{"今天的经济新闻", "播客第三期", "结尾是经济", "经济"}));
    // The same item is the right answer here, since 济南 stands in its title as a whole, across the
    // border of 经过 and 济南.
    EXPECT_EQ(find("济南"), (std::vector<std::string>{"经过济南的列车"}));
    EXPECT_EQ(find("就业"), (std::vector<std::string>{"播客第三期"}));
    EXPECT_EQ(find("经济新闻"), (std::vector<std::string>{"今天的经济新闻"}));
    // A query of a single character has to work too, as do those longer than two.
    EXPECT_EQ(find("新"), (std::vector<std::string>{"今天的经济新闻"}));
    // Both characters occur side by side in several items, but in the other order, which must not
    // count.
    EXPECT_EQ(find("济经"), std::vector<std::string>{});
}

TEST_P(Search, EveryWordMustStandSomewhereInTheItem) {
    add("经济周刊", "本期讲 AI 芯片", "", "2024-01-03T00:00:00+08:00");
    add("经济周刊 第二期", "", "", "2024-01-02T00:00:00+08:00");
    add("AI 芯片", "", "", "2024-01-01T00:00:00+08:00");

    // The words may stand in different fields: the first item has 经济 in its title and 芯片 in its
    // summary. The other two items hold one of the words each and are left out.
    EXPECT_EQ(find("经济 芯片"), (std::vector<std::string>{"经济周刊"}));
    EXPECT_EQ(find("ai 经济周刊"), (std::vector<std::string>{"经济周刊"}));
    // Quotes make one term of the text between them, space included, so the two parts must stand
    // next to each other as written. Of the three items the second alone has that.
    EXPECT_EQ(find("\"周刊 第二\""), (std::vector<std::string>{"经济周刊 第二期"}));
    EXPECT_EQ(find("芯片\xE3\x80\x80经济"), (std::vector<std::string>{"经济周刊"}));  // ideographic space
}

TEST_P(Search, CaseIsIgnoredForLatinGreekAndCyrillicLetters) {
    add("Élan Vital", "", "", "2024-01-03T00:00:00+08:00");
    add("ΑΘΗΝΑ report", "", "", "2024-01-02T00:00:00+08:00");
    add("Москва news", "", "", "2024-01-01T00:00:00+08:00");

    // SQLite's built-in lower() and LIKE fold ASCII letters only, so matching É, Greek and
    // Cyrillic needs folding that knows Unicode.
    EXPECT_EQ(find("élan"), (std::vector<std::string>{"Élan Vital"}));
    EXPECT_EQ(find("VITAL"), (std::vector<std::string>{"Élan Vital"}));
    EXPECT_EQ(find("αθηνα"), (std::vector<std::string>{"ΑΘΗΝΑ report"}));
    EXPECT_EQ(find("москва"), (std::vector<std::string>{"Москва news"}));
    // Two Latin letters are enough, and they may be just a part of a word, here the start of
    // "Vital".
    EXPECT_EQ(find("vi"), (std::vector<std::string>{"Élan Vital"}));
}

TEST_P(Search, UnreadOnlyAndLimitHoldAndOrderIsTheTimelines) {
    add("经济 旧", "", "", "2024-01-01T00:00:00+08:00");
    add("经济 已读", "", "", "2024-01-03T00:00:00+08:00", true);
    add("经济 新", "", "", "2024-01-04T00:00:00+08:00");
    add("经济 同时 甲", "", "", "2024-01-02T00:00:00+08:00");
    add("经济 同时 乙", "", "", "2024-01-02T00:00:00+08:00");

    // The two items of 2 January share one instant; between them the higher id wins, so 乙, added
    // after 甲, comes first.
    EXPECT_EQ(find("经济"), (std::vector<std::string>{"经济 新", "经济 已读", "经济 同时 乙", "经济 同时 甲", "经济 旧"}));
    EXPECT_EQ(find("经济", true), (std::vector<std::string>{"经济 新", "经济 同时 乙", "经济 同时 甲", "经济 旧"}));
    // The limit counts items that passed the unread filter. If it were applied first, the two
    // newest would be 新 and the read 已读, and only one title would be left.
    EXPECT_EQ(find("经济", true, 2), (std::vector<std::string>{"经济 新", "经济 同时 乙"}));

    // The hit also carries the names from the account and creator that the item belongs to, which
    // are not stored in the items table row that add wrote.
    auto hits = store::search_items("已读", false, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].item.is_read);
    EXPECT_EQ(hits[0].item.creator_name, "Alice");
    EXPECT_EQ(hits[0].item.platform, "bilibili");
    EXPECT_EQ(hits[0].item.platform_uid, "42");
}

TEST_P(Search, TimelineFiltersNarrowTheAnswer) {
    int64_t other_creator = store::create_creator("Bob");
    int64_t other = store::add_account(other_creator, "weibo", "7");
    add("经济 甲", "", "", "2024-01-03T00:00:00+08:00");
    int64_t bobs = add("经济 乙", "", "", "2024-01-02T00:00:00+08:00");
    {
        Connection c(roots_.db_file());
        // add puts each item under Alice's account, so the second is moved to Bob's afterwards.
        // Its text stays the same and has to remain findable after this update.
        c.run("UPDATE items SET account_id = ? WHERE id = ?", other, bobs);
    }
    // The filter's values stand in the order platform, creator, account, and an empty one sets no
    // condition.
    auto with = [&](store::TimelineFilter f) { return titles(store::search_items("经济", false, 100, f)); };
    EXPECT_EQ(with({"weibo", {}, {}}), std::vector<std::string>{"经济 乙"});
    EXPECT_EQ(with({"bilibili", {}, {}}), std::vector<std::string>{"经济 甲"});
    EXPECT_EQ(with({{}, other_creator, {}}), std::vector<std::string>{"经济 乙"});
    EXPECT_EQ(with({{}, {}, account_}), std::vector<std::string>{"经济 甲"});
    // Conditions are joined with AND: account_ is on bilibili, so asking for it together with
    // weibo leaves nothing.
    EXPECT_EQ(with({"weibo", {}, account_}), std::vector<std::string>{});
}

TEST_P(Search, WritesOfAnyKindKeepTheIndexInStep) {
    // The title holds none of the words looked for below, so each hit or miss comes from the text
    // that was just changed.
    int64_t id = add("标题", "", "第一版转写：天气");
    {
        Connection c(roots_.db_file());
        c.run("UPDATE items SET transcript_text = '第二版转写：经济' WHERE id = ?", id);
    }
    // Taking the new words in is half the work; the words of the overwritten transcript have to
    // leave the index as well.
    EXPECT_EQ(find("天气"), std::vector<std::string>{});
    EXPECT_EQ(find("经济"), std::vector<std::string>{"标题"});
    {
        Connection c(roots_.db_file());
        c.run("UPDATE items SET title = '新标题', summary = '摘要里有股市' WHERE id = ?", id);
    }
    EXPECT_EQ(find("股市"), std::vector<std::string>{"新标题"});
    // Another client replacing the row under the same id: the old words no longer find it.
    {
        Connection c(roots_.db_file());
        // When REPLACE removes the old row, SQLite runs delete triggers only if recursive_triggers
        // is on, and a client need not have set that. An index that relied on them would keep the
        // old words under this id. The new row gives neither summary nor transcript, so 股市 no
        // longer stands in it anywhere.
        c.run("INSERT OR REPLACE INTO items (id, account_id, platform_item_id, title, url, published_at) "
              "VALUES (?, ?, 'replaced', '替换后的标题', '', '2024-02-01T00:00:00+08:00')",
              id, account_);
    }
    EXPECT_EQ(find("股市"), std::vector<std::string>{});
    EXPECT_EQ(find("替换"), std::vector<std::string>{"替换后的标题"});
    {
        Connection c(roots_.db_file());
        c.run("DELETE FROM items WHERE id = ?", id);
    }
    EXPECT_EQ(find("替换"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(NewestItemsAndIndex, Search, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FromTheIndex" : "FromTheNewestItems"; });

// A plain sqlite3 client, which knows nothing of this program, writes rows that search then finds.
TEST(SearchIndex, RowsWrittenByAPlainSqliteClientAreFound) {
    // Checked before anything is set up, so a machine without the client reports the test as
    // skipped and not as failed.
    if (util::which("sqlite3").empty()) GTEST_SKIP() << "the sqlite3 command-line client is not installed";
    testing::ScratchRoots roots;
    store::init_db();
    int64_t cr = store::create_creator("Bob");
    int64_t acc = store::add_account(cr, "cctv", "news");
    // The triggers run inside the other program here, so they can use only what SQLite itself
    // offers there; a function registered by this program would make the inserts fail. The last
    // statement gives the second row its transcript after the insert, which tests an update by the
    // client as well.
    std::string sql = "INSERT INTO items (account_id, platform_item_id, title, url, published_at, transcript_text) VALUES (" +
                      std::to_string(acc) +
                      ", 'cli-1', '晚间新闻', 'https://example.invalid/1', '2024-01-01T00:00:00+08:00', '今天的天气预报');"
                      "INSERT INTO items (account_id, platform_item_id, title, url, published_at) VALUES (" +
                      std::to_string(acc) + ", 'cli-2', '早间新闻', 'https://example.invalid/2', '2024-01-02T00:00:00+08:00');"
                      "UPDATE items SET transcript_text = '股市收盘' WHERE platform_item_id = 'cli-2';";
    auto r = util::run_process({"sqlite3", roots.db_file().string(), sql});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    EXPECT_EQ(titles(store::search_items("天气")), std::vector<std::string>{"晚间新闻"});
    EXPECT_EQ(titles(store::search_items("股市")), std::vector<std::string>{"早间新闻"});
    // Both titles hold 新闻, and the item of 2 January comes ahead of that of 1 January.
    EXPECT_EQ(titles(store::search_items("新闻")), (std::vector<std::string>{"早间新闻", "晚间新闻"}));

    // The command has the form of an INSERT but adds no row: the index checks itself, and the
    // statement fails if it is inconsistent, which the client passes on as its exit code.
    auto check = util::run_process(
        {"sqlite3", roots.db_file().string(), "INSERT INTO items_fts (items_fts) VALUES ('integrity-check');"});
    EXPECT_EQ(check.exit_code, 0) << check.err;
}

// Files written before the index existed: the earliest layout, and the last one before search (timeline
// indexes, transcripts, read marks). Their items are indexed when the program starts on them, and
// nothing they hold is lost or changed.
const char* const OLDER_ACCOUNTS = R"(
    CREATE TABLE creators (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, note TEXT NOT NULL,
                           created_at TEXT NOT NULL DEFAULT (datetime('now')));
    CREATE TABLE accounts (id INTEGER PRIMARY KEY AUTOINCREMENT,
        creator_id INTEGER NOT NULL REFERENCES creators(id) ON DELETE CASCADE, platform TEXT NOT NULL,
        platform_uid TEXT NOT NULL, display_name TEXT DEFAULT '', last_fetched_at TEXT,
        enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
        CHECK (platform IN ('bilibili','xiaohongshu','douyin','kuaishou','weibo','zhihu','xiaoyuzhou','youtube','tiktok','cctv')),
        UNIQUE (platform, platform_uid));
    CREATE INDEX idx_accounts_creator ON accounts(creator_id);
    INSERT INTO creators (id, name, note) VALUES (1, 'old', '');
    INSERT INTO accounts (id, creator_id, platform, platform_uid) VALUES (1, 1, 'zhihu', 'z');
)";

TEST(SearchIndex, ItemsOfAnOlderFileAreIndexedAtStartAndKeptWhole) {
    struct Layout {
        const char* name;
        std::string items;
    };
    // Neither layout has a summary column, and the earliest lacks the transcript status and push
    // columns too. The second brings timeline indexes on the publish text, so for that file the
    // start has to replace indexes as well as add columns.
    const Layout layouts[] = {
        {"earliest", R"(
            CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL,
                platform_item_id TEXT NOT NULL, title TEXT NOT NULL, url TEXT NOT NULL, cover_url TEXT,
                duration_sec INTEGER, published_at TEXT NOT NULL, fetched_at TEXT, is_read INTEGER NOT NULL DEFAULT 0,
                transcript_text TEXT DEFAULT '', UNIQUE (account_id, platform_item_id));)"},
        {"before search", R"(
            CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER NOT NULL,
                platform_item_id TEXT NOT NULL, title TEXT NOT NULL, url TEXT NOT NULL, cover_url TEXT,
                duration_sec INTEGER, published_at TEXT NOT NULL, fetched_at TEXT DEFAULT (datetime('now')),
                is_read INTEGER NOT NULL DEFAULT 0, transcript_text TEXT DEFAULT '', transcript_segments TEXT DEFAULT '',
                transcript_source TEXT DEFAULT '', transcript_status TEXT NOT NULL DEFAULT 'pending',
                cloud_pushed_at TEXT, UNIQUE (account_id, platform_item_id));
            CREATE INDEX idx_items_timeline ON items(published_at DESC, id DESC);
            CREATE INDEX idx_items_unread_timeline ON items(is_read, published_at DESC, id DESC);)"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A new scratch file for each layout, so the second does not meet what the first left
        // behind.
        testing::ScratchRoots roots;
        {
            Connection c(roots.db_file());
            // The accounts script goes first, then the items table, then the rows. The inserts
            // name only columns that both layouts have, so the same two rows serve for each. Item
            // 7 is read and has a transcript, item 9 is unread and has a duration instead.
            c.exec(std::string(OLDER_ACCOUNTS) + layout.items + R"(
                INSERT INTO items (id, account_id, platform_item_id, title, url, published_at, is_read, transcript_text)
                    VALUES (7, 1, 'a', '旧文件里的回答', 'https://example.invalid/a', '2023-01-01', 1, '关于经济的讨论');
                INSERT INTO items (id, account_id, platform_item_id, title, url, published_at, duration_sec)
                    VALUES (9, 1, 'b', 'Second answer', 'https://example.invalid/b', '2023-02-01', 61);)");
        }
        store::init_db();
        // 经济 stands only in the transcript and 回答 only in the title, so the two searches show that
        // both texts of the old row were indexed.
        EXPECT_EQ(titles(store::search_items("经济")), std::vector<std::string>{"旧文件里的回答"});
        EXPECT_EQ(titles(store::search_items("回答")), std::vector<std::string>{"旧文件里的回答"});
        EXPECT_EQ(titles(store::search_items("second")), std::vector<std::string>{"Second answer"});
        store::init_db();  // a second start neither loses nor doubles the index
        EXPECT_EQ(titles(store::search_items("回答")), std::vector<std::string>{"旧文件里的回答"});

        auto rows = store::list_timeline(false, 10);
        ASSERT_EQ(rows.size(), 2u);
        // Newest first: 9 is dated February and 7 January. Their publish texts are bare dates with
        // no time or offset, and still have to sort.
        EXPECT_EQ(rows[0].id, 9);
        EXPECT_EQ(rows[0].duration_sec, 61);
        EXPECT_FALSE(rows[0].is_read);
        EXPECT_EQ(rows[1].id, 7);
        EXPECT_TRUE(rows[1].is_read);
        EXPECT_EQ(rows[1].transcript_text, "关于经济的讨论");
        EXPECT_EQ(rows[1].url, "https://example.invalid/a");
        Connection c(roots.db_file());
        EXPECT_NO_THROW(c.exec("INSERT INTO items_fts (items_fts) VALUES ('integrity-check')"));
        // New rows go on from the old ones' ids.
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at) VALUES (1, 'c', '新的', '', '2024')");
        // The highest old id is 9, so the next is 10.
        EXPECT_EQ(c.last_insert_rowid(), 10);
    }
}

TEST(SearchSnippet, MatchesAreMarkedAndEverythingElseEscaped) {
    struct Case {
        std::string text;
        std::vector<std::string> terms;
        std::string snippet;
    };
    // Terms are given already folded, and the text keeps its own case in the result: <ai> marks
    // <AI>. Matching has to come before escaping, since the escaped text no longer contains <ai>.
    // The last case shows the cut: 24 characters before the match, the 2 of the match and 94 after
    // it make 120, counted in characters and not in bytes, with an ellipsis at each end where text
    // was dropped.
    const Case cases[] = {
        {"<b>Tom & \"Jerry\"</b> 谈经济", {"经济"}, "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt; 谈<mark>经济</mark>"},
        {"It's <AI> time", {"<ai>"}, "It&#39;s <mark>&lt;AI&gt;</mark> time"},
        {"经济与就业，经济与增长", {"经济", "增长"}, "<mark>经济</mark>与就业，<mark>经济</mark>与<mark>增长</mark>"},
        {"line one\nline two", {"two"}, "line one line <mark>two</mark>"},
        {"nothing here", {"经济"}, ""},
        {std::string(100, 'a') + "经济" + std::string(200, 'b'), {"经济"},
         "…" + std::string(24, 'a') + "<mark>经济</mark>" + std::string(94, 'b') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::search_snippet(c.text, c.terms), c.snippet) << c.text;

    // The answer's snippet comes from the text that holds the words.
    testing::ScratchRoots roots;
    store::init_db();
    int64_t acc = store::add_account(store::create_creator("C"), "weibo", "1");
    Connection c(roots.db_file());
    c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at, transcript_text) "
          "VALUES (?, 'x', 'A & B', '', '2024', '说到 <经济> 的时候')",
          acc);
    auto hits = store::search_items("经济");
    ASSERT_EQ(hits.size(), 1u);
    // The title 'A & B' does not hold the word, so the excerpt is taken from the transcript. Its
    // own angle brackets come out escaped, while the mark tags stay real tags.
    EXPECT_EQ(hits[0].snippet, "说到 &lt;<mark>经济</mark>&gt; 的时候");
}

TEST(SearchTerms, QueriesSplitIntoFoldedDistinctWords) {
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    };
    // Blank or empty queries give no terms. Repeats are dropped after folding, so "AI ai Ai" is
    // one term. A quote ends the word before it even without a space, which makes three terms of
    // a"b"c, and an unclosed quote reaches to the end of the query. The ideographic and the
    // no-break space both separate words.
    const Case cases[] = {
        {"经济  增长", {"经济", "增长"}},
        {"  ", {}},
        {"", {}},
        {"AI ai Ai", {"ai"}},
        {"\"new york\" times", {"new york", "times"}},
        {"\"unclosed phrase", {"unclosed phrase"}},
        {"a\"b\"c", {"a", "b", "c"}},
        {"经济\xE3\x80\x80\xC2\xA0增长", {"经济", "增长"}},
        {"ÉLAN", {"élan"}},
    };
    for (const auto& c : cases) EXPECT_EQ(store::search_terms(c.query), c.terms) << c.query;
    std::string many;
    // The 40 words all differ, so dropping repeats cannot shorten the list; what brings it down to
    // SEARCH_MAX_TERMS is the cap itself. A longer query is cut, not refused.
    for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_EQ(store::search_terms(many).size(), store::SEARCH_MAX_TERMS);
}

}  // namespace
}  // namespace tarnwicket
