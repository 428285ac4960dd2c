// Storing fetched items: fetch_all_accounts over 1,000 mock accounts of 10 items each, beside the
// same rows written by a bare loop of SQLite statements (one transaction per account) in this run.
// Both report items stored per second; the orchestration should reach at least half the bare rate.
// A third run fetches 4,000 accounts and reports the write-ahead log's peak size beside the database's
// (the log must stay bounded, under 64 MB, while fetch threads read and write all the time).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "browser/fetch_slots.h"
#include "fetchers/mock_fetcher.h"
#include "store/db.h"
#include "fetching/fetch_service.h"
#include "support/seed.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwicket;

constexpr int ACCOUNTS = 1000;
constexpr int ITEMS = 10;

// A fresh database file with `accounts` enabled accounts, spread over the ten platforms.
struct FreshDb {
    explicit FreshDb(const fs::path& dir, int n, int accounts = ACCOUNTS)
        : file(dir / ("bench-" + std::to_string(n) + ".db")), use(file) {
        store::init_db();
        testing::seed_accounts(accounts);
    }
    fs::path file;
    testing::UseDatabase use;
};

int64_t stored_items() {
    return store::read([](store::Connection& c) {
        auto s = c.prepare("SELECT COUNT(*) FROM items");
        s.step();
        return s.int_at(0);
    });
}

void BM_FetchAllAccounts(benchmark::State& state) {
    testing::ScratchRoots roots;
    // The mock source for every platform, as in development and tests.
    for (const char* p : {"BILIBILI", "XHS", "DOUYIN", "KUAISHOU", "WEIBO", "ZHIHU", "XIAOYUZHOU", "YOUTUBE",
                          "TIKTOK", "CCTV"})
        roots.guard().unset(std::string(p) + "_USE_REAL");
    int round = 0;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshDb db(roots.dir(), round++);
        state.ResumeTiming();
        auto results = fetching::fetch_all_accounts(ITEMS);
        state.PauseTiming();
        int64_t n = stored_items();
        if (n != ACCOUNTS * ITEMS || results.size() != static_cast<size_t>(ACCOUNTS))
            state.SkipWithError("not every item was stored");
        items += n;
        state.ResumeTiming();
    }
    state.counters["items_per_second"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
    state.counters["max_parallel"] = browser::current_fetch_gate().slots();
}
BENCHMARK(BM_FetchAllAccounts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

// The log's peak over a fetch of 4,000 accounts, sampled every millisecond while the run goes on.
void BM_WalPeakOverFetchAll(benchmark::State& state) {
    constexpr int MANY = 4000;
    testing::ScratchRoots roots;
    for (const char* p : {"BILIBILI", "XHS", "DOUYIN", "KUAISHOU", "WEIBO", "ZHIHU", "XIAOYUZHOU", "YOUTUBE",
                          "TIKTOK", "CCTV"})
        roots.guard().unset(std::string(p) + "_USE_REAL");
    int round = 0;
    uintmax_t peak = 0, db_size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshDb db(roots.dir(), 1000 + round++, MANY);
        const fs::path wal = db.file.string() + "-wal";
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                peak = std::max(peak, size_or_zero(wal));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        state.ResumeTiming();
        auto results = fetching::fetch_all_accounts(ITEMS);
        state.PauseTiming();
        done = true;
        sampler.join();
        if (stored_items() != int64_t{MANY} * ITEMS) state.SkipWithError("not every item was stored");
        db_size = size_or_zero(db.file);
        state.ResumeTiming();
    }
    state.counters["wal_peak_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["db_mb"] = static_cast<double>(db_size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_WalPeakOverFetchAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows through one connection and two prepared statements: the floor the database sets.
void BM_PlainSqliteLoop(benchmark::State& state) {
    testing::ScratchRoots roots;
    // The rows are built once, outside the timing: only the writes are measured.
    std::vector<std::vector<fetchers::FetchedItem>> rows;
    for (int i = 0; i < ACCOUNTS; ++i)
        rows.push_back(fetchers::MockFetcher(testing::seeded_platform(i)).fetch_recent(testing::seeded_uid(i), ITEMS));
    int round = 0;
    int64_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        FreshDb fresh(roots.dir(), round++);
        sqlite3* db = nullptr;
        sqlite3_open(fresh.file.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
                     nullptr);
        sqlite3_stmt* ins = nullptr;
        sqlite3_stmt* stamp = nullptr;
        check(db, sqlite3_prepare_v2(db,
                                     "INSERT INTO items (account_id, platform_item_id, title, url, cover_url, "
                                     "duration_sec, published_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                     -1, &ins, nullptr));
        check(db, sqlite3_prepare_v2(db, "UPDATE accounts SET last_fetched_at = datetime('now') WHERE id = ?", -1,
                                     &stamp, nullptr));
        state.ResumeTiming();
        for (int a = 0; a < ACCOUNTS; ++a) {
            check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
            for (const auto& it : rows[a]) {
                sqlite3_bind_int64(ins, 1, a + 1);
                sqlite3_bind_text(ins, 2, it.platform_item_id.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(ins, 3, it.title.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(ins, 4, it.url.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_text(ins, 5, it.cover_url.c_str(), -1, SQLITE_STATIC);
                sqlite3_bind_int64(ins, 6, it.duration_sec.value_or(0));
                sqlite3_bind_text(ins, 7, it.published_at.c_str(), -1, SQLITE_STATIC);
                check(db, sqlite3_step(ins));
                sqlite3_reset(ins);
            }
            sqlite3_bind_int64(stamp, 1, a + 1);
            check(db, sqlite3_step(stamp));
            sqlite3_reset(stamp);
            check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        }
        state.PauseTiming();
        sqlite3_finalize(ins);
        sqlite3_finalize(stamp);
        sqlite3_close(db);
        int64_t n = stored_items();
        if (n != ACCOUNTS * ITEMS) state.SkipWithError("not every item was stored");
        items += n;
        state.ResumeTiming();
    }
    state.counters["items_per_second"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainSqliteLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
