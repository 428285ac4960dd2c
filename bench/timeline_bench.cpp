// The timeline with 100,000 items over 1,000 accounts: the unread timeline's query in process, and
// GET /api/timeline?limit=500 end to end against a running server with several concurrent clients.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <httplib.h>
#include <memory>
#include <mutex>

#include "store/db.h"
#include "store/subscriptions.h"
#include "support/seed.h"
#include "support/test_env.h"

namespace tw = tarnwicket;

namespace {

constexpr int kAccounts = 1000;
constexpr int kItems = 100000;

// Asks SQLite how it would run the store's timeline query, without running it, and gives one
// indented line per plan step. The text comes from timeline_sql(), so the plan belongs to that SQL
// and not to a copy kept here.
std::string plan_of(const std::filesystem::path& db, bool unread_only) {
    tw::store::Connection c(db);
    auto s = c.prepare("EXPLAIN QUERY PLAN " + tw::store::timeline_sql(unread_only));
    std::string plan;
    while (s.step()) plan += "  " + s.get_text("detail") + "\n";
    return plan;
}

struct Fixture {
    tw::testing::ScratchRoots roots;  // the in-process store's database
    std::unique_ptr<tw::testing::ServerProcess> server;

    // Two databases get the same number of accounts and items: one for the in-process benchmarks,
    // one for the server. The server is created before its database is seeded because its object
    // gives the path.
    Fixture() {
        tw::store::init_db();
        tw::testing::seed_timeline(roots.db_file(), kAccounts, kItems);
        server = std::make_unique<tw::testing::ServerProcess>();
        tw::testing::seed_timeline(server->db_file(), kAccounts, kItems);
    }
};

// Built once, on first use; main() asks for it before the benchmarks, so seeding stays out of
// their times.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ListTimelineUnreadInProcess(benchmark::State& state) {
    fixture();
    size_t rows = 0;
    for (auto _ : state) {
        auto items = tw::store::list_timeline(true, 500);
        rows = items.size();
        benchmark::DoNotOptimize(items);
    }
    // Fewer rows would make the query look faster than a full page does, so such a run is marked
    // as failed.
    if (rows != 500) state.SkipWithError("timeline did not return 500 rows");
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTimelineUnreadInProcess)->Unit(benchmark::kMillisecond);

// The same rows turned into the answer's JSON text, as the handler does: the serialisation's share.
void BM_TimelineAnswerBodyInProcess(benchmark::State& state) {
    fixture();
    size_t bytes = 0;
    for (auto _ : state) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // The query runs inside the timed loop too, so the share of serialisation is this
        // benchmark's time less that of BM_ListTimelineUnreadInProcess.
        for (const auto& i : tw::store::list_timeline(true, 500)) out.push_back(tw::store::to_json(i));
        std::string body = out.dump();
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TimelineAnswerBodyInProcess)->Unit(benchmark::kMillisecond);

std::mutex g_lat_mu;
std::vector<double> g_latencies_ms;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds p * (n - 1) to the nearest index: 200 samples and p = 0.99 give 197.01, so index 197,
    // the 198th smallest.
    size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

// Each benchmark thread is one client with its own keep-alive connection, as a browser tab would be.
void BM_HttpTimeline500(benchmark::State& state) {
    int port = fixture().server->port();
    if (state.thread_index() == 0) {
        std::lock_guard lk(g_lat_mu);
        // The list outlives a call, so samples from an earlier call or thread count would
        // otherwise mix with the new ones.
        g_latencies_ms.clear();
    }
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_read_timeout(30, 0);
    size_t bytes = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = client.Get("/api/timeline?limit=500");
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!r || r->status != 200) {
            state.SkipWithError("request failed");
            break;
        }
        // Summed over the loop, since SetBytesProcessed() needs a total to derive a rate.
        bytes += r->body.size();
        std::lock_guard lk(g_lat_mu);
        g_latencies_ms.push_back(ms);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (state.thread_index() == 0) {
        // Every thread has passed the loop's end barrier, so the list is complete.
        std::lock_guard lk(g_lat_mu);
        state.counters["p50_ms"] = percentile(g_latencies_ms, 0.50);
        state.counters["p99_ms"] = percentile(g_latencies_ms, 0.99);
        state.counters["requests"] = static_cast<double>(g_latencies_ms.size());
    }
}
BENCHMARK(BM_HttpTimeline500)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture& f = fixture();
    // Both plans are printed before the verdict. A temporary B-tree for ORDER BY means that SQLite
    // must read all matching rows before it can give the first, so a limit cannot stop it early;
    // the program then ends with 1 and measures nothing.
    bool sorted_by_temp_tree = false;
    for (bool unread : {true, false}) {
        std::string plan = plan_of(f.roots.db_file(), unread);
        std::printf("query plan, unread_only=%s:\n%s", unread ? "true" : "false", plan.c_str());
        sorted_by_temp_tree |= plan.find("USE TEMP B-TREE FOR ORDER BY") != std::string::npos;
    }
    if (sorted_by_temp_tree) {
        std::fprintf(stderr, "the timeline query sorts through a temporary B-tree\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
