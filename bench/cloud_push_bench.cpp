// The item push: one run of 200 queued items in process against the fake cloud, and GET /api/health
// of a running server through a kept-alive connection with a browser's headers, once with an idle
// cloud link and once while a push run waits on a cloud that never answers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <httplib.h>
#include <memory>
#include <thread>

#include "cloud/link_state.h"
#include "cloud/push.h"
#include "shell/settings.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tw = tarnwicket;
using nlohmann::json;

namespace {

// Sets the rows seeded, the push limit and the count a run must report; the server benchmark's URL
// spells out batch=200 separately, so the two must change together.
constexpr int kItems = 200;

// Expects the tables to exist already and writes fixed ids (creator 1, account 1), so it is meant
// to run once per fresh database.
void fill(const std::filesystem::path& db) {
    tw::store::Connection c(db);
    // One transaction covers all 202 inserts (creator, account, 200 items), so there is a single
    // commit instead of one per statement.
    c.begin(true);
    c.run("INSERT INTO creators (id, name, note) VALUES (1, 'bench', '')");
    c.run("INSERT INTO accounts (id, creator_id, platform, platform_uid, display_name) VALUES (1, 1, 'bilibili', 'b1', 'b')");
    auto s = c.prepare(
        "INSERT INTO items (account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, "
        "transcript_text, transcript_source) VALUES (1, ?, ?, ?, ?, 300, ?, ?, 'asr')");
    for (int i = 0; i < kItems; ++i) {
        std::string id = std::to_string(1000000 + i);
        // Six values for the six placeholders; account, duration and transcript source are
        // literals in the SQL. Ids run from 1000000 to 1000199, and the 2,000-byte transcripts add
        // up to 400,000 bytes per full push.
        s.bind_all(id, "标题 " + id, "https://example.invalid/v/" + id, "https://example.invalid/c/" + id,
                   "2024-06-03T05:25:46Z", std::string(2000, 'x'));
        s.step();
        s.reset();
    }
    c.commit();
}

void BM_PushRunOf200InProcess(benchmark::State& state) {
    tw::testing::ScratchRoots roots;
    tw::testing::FakeCloud cloud;
    tw::store::init_db();
    fill(roots.db_file());
    roots.guard().set("TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint());
    tw::shell::settings::update_partial({{"cloud_token", cloud.token()}});
    tw::testing::FreshState<tw::cloud::LinkState> link;
    for (auto _ : state) {
        auto r = tw::cloud::push_pending_to_cloud(kItems);
        // An answer without "pushed" reads as 0 and so fails the run too.
        if (r.value("pushed", 0) != kItems) {
            state.SkipWithError("push did not send every item");
            break;
        }
        state.PauseTiming();
        // Puts all 200 rows back in the queue, outside the timing; otherwise the next iteration
        // would find them already pushed and fail the count check.
        tw::store::Connection(roots.db_file()).run("UPDATE items SET cloud_pushed_at = NULL");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PushRunOf200InProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// A server with a stored token whose cloud is the fake; its queue holds the bench items.
struct Server {
    // Members are destroyed in reverse order, so the process goes before the config directory and
    // the fake cloud it uses.
    tw::testing::FakeCloud cloud;
    tw::util::TempDir config{std::filesystem::temp_directory_path(), "tw-bench-cloud-"};
    std::unique_ptr<tw::testing::ServerProcess> process;
    Server() {
        std::filesystem::create_directories(config.path() / "config");
        // Written before the process starts, so the token is in place when the server first reads
        // its settings.
        tw::util::write_file_atomic(config.path() / "config" / "settings.json", json{{"cloud_token", cloud.token()}}.dump());
        process = std::make_unique<tw::testing::ServerProcess>(std::map<std::string, std::string>{
            {"TARNWICKET_CONFIG_DIR", (config.path() / "config").string()},
            {"TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint()}});
        fill(process->db_file());
    }
};

// Started on the first call and shared by both health benchmarks until exit.
Server& server() {
    static Server s;
    return s;
}

const httplib::Headers kBrowserHeaders = {
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
    {"Accept", "application/json, text/plain, */*"},
    {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
    {"Referer", "http://127.0.0.1/"},
};

void health_loop(benchmark::State& state) {
    httplib::Client client("127.0.0.1", server().process->port());
    client.set_keep_alive(true);
    // Well under the 55 s hang, so a health request stuck behind the push fails instead of waiting
    // it out.
    client.set_read_timeout(10, 0);
    for (auto _ : state) {
        auto r = client.Get("/api/health", kBrowserHeaders);
        if (!r || r->status != 200) {
            state.SkipWithError("health request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HttpHealthIdleCloud(benchmark::State& state) { health_loop(state); }
BENCHMARK(BM_HttpHealthIdleCloud)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HttpHealthWhileAPushWaitsOnAHungCloud(benchmark::State& state) {
    Server& s = server();
    s.cloud.fail(tw::testing::cloud_route::REPORT, tw::testing::CloudFault::hang_for(std::chrono::seconds(55)));
    // Taken before the push starts, because the server outlives one call of this function: with 3
    // earlier requests, the wait below is for the 4th.
    size_t before = s.cloud.count(tw::testing::cloud_route::REPORT);
    std::atomic<bool> push_answered{false};
    std::thread pusher([&] {
        tw::testing::http_send(s.process->port(), "POST", "/api/cloud/push?batch=200", "");
        push_answered = true;
    });
    // A failed wait doesn't return early, since the thread must still be released and joined.
    if (!s.cloud.wait_for(tw::testing::cloud_route::REPORT, before + 1, std::chrono::seconds(10)))
        state.SkipWithError("the push never reached the cloud");
    else
        health_loop(state);
    // 1 when the push was still waiting on the cloud after the last health answer.
    state.counters["push_still_waiting"] = push_answered ? 0 : 1;
    // Must come before the join: the pusher is blocked until its push is answered, which the hang
    // holds back.
    s.cloud.release_hangs();
    pusher.join();
    s.cloud.heal_all();
}
BENCHMARK(BM_HttpHealthWhileAPushWaitsOnAHungCloud)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
