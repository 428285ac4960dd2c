/*
 * Fills a database with generated rows in two ways. seed_accounts() works in the current database
 * through store::transact, and its platform and uid depend on the index alone, so a test can work
 * out what row i holds without a query. seed_timeline() opens its own connection to a file and
 * writes everything in one transaction, which spares SQLite a commit per row.
 */
#include "support/seed.h"

#include <cstdio>
#include <random>

#include "platforms/registry.h"
#include "store/db.h"

namespace tarnwicket::testing {

std::string seeded_platform(int i) {
    const auto& ids = platforms::platform_ids();
    // Wraps round the registry's list: with ten ids, i = 12 gives index 2. i must not be negative,
    // as the cast would make it huge.
    return ids[static_cast<size_t>(i) % ids.size()];
}

std::string seeded_uid(int i) { return "uid" + std::to_string(i); }

void seed_accounts(int count) {
    store::transact([count](store::Connection& c) {
        auto cr = c.prepare("INSERT INTO creators (name, note) VALUES (?, '')");
        auto ac = c.prepare("INSERT INTO accounts (creator_id, platform, platform_uid) VALUES (?, ?, ?)");
        for (int i = 0; i < count; ++i) {
            cr.bind(1, "creator " + std::to_string(i));
            cr.step();
            cr.reset();
            // The row id is read after the creator's insert and before the account's, so it is the
            // new creator's.
            ac.bind_all(c.last_insert_rowid(), seeded_platform(i), seeded_uid(i));
            ac.step();
            ac.reset();
        }
    });
}

void seed_timeline(const std::filesystem::path& db, int accounts, int items) {
    store::Connection c(db);
    c.begin(true);
    static const char* platforms[] = {"bilibili", "xiaohongshu", "douyin", "kuaishou", "weibo",
                                      "zhihu",    "xiaoyuzhou",  "youtube", "tiktok",  "cctv"};
    // Ids run from 1 to match the range the items draw from. Account 1 gets xiaohongshu and
    // account 10 wraps to bilibili.
    for (int a = 1; a <= accounts; ++a) {
        c.run("INSERT INTO creators (id, name, note) VALUES (?, ?, '')", a, "creator " + std::to_string(a));
        c.run("INSERT INTO accounts (id, creator_id, platform, platform_uid, display_name) VALUES (?, ?, ?, ?, ?)", a, a,
              platforms[a % 10], "uid-" + std::to_string(a), "name " + std::to_string(a));
    }
    std::mt19937 rng(42);
    // accounts must be at least 1 for a valid range. Days stop at 28 so that a date exists in each
    // month.
    std::uniform_int_distribution<int> account(1, accounts), day(1, 28), month(1, 12), year(2022, 2024), sec(0, 86399),
        pct(0, 99);
    auto s = c.prepare(
        "INSERT INTO items (account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, is_read, "
        "transcript_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < items; ++i) {
        char when[40];
        int sc = sec(rng);
        // Seconds of the day become a clock time: 45296 gives 12:34:56.
        std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", year(rng), month(rng), day(rng), sc / 3600,
                      sc / 60 % 60, sc % 60);
        std::string id = std::to_string(7000000000000000000LL + i);
        // Durations run from 60 to 3059 seconds. A missing time is stored as empty text, and a
        // transcript is 400 characters or empty.
        s.bind_all(account(rng), id, "标题 title of item " + id, "https://example.invalid/video/" + id,
                   "https://example.invalid/cover/" + id + ".jpg", 60 + i % 3000, pct(rng) < 1 ? std::string() : when,
                   pct(rng) < 30 ? 1 : 0, std::string(i % 7 == 0 ? 400 : 0, 'x'));
        s.step();
        s.reset();
    }
    c.commit();
}

}  // namespace tarnwicket::testing
