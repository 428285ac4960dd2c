// The DevTools client's costs: one command round trip, a small loopback page load, and what a
// headless browser holds in memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cdp/browser.h"
#include "support/page_server.h"
#include "support/process_group.h"
#include "support/test_env.h"

namespace {

using namespace tarnwicket;

std::shared_ptr<cdp::Browser> launch_bench_browser() {
    testing::EnvGuard env;
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
    cdp::LaunchOptions o;
    o.executable = "/usr/bin/chromium";
    o.headless = true;
    return cdp::Browser::launch(o);
}

// One browser for the whole run: launching is not what these measure.
cdp::Browser& shared_browser() {
    static std::shared_ptr<cdp::Browser> browser = launch_bench_browser();
    return *browser;
}

testing::PageServer& shared_server() {
    static testing::PageServer server;
    static bool pages = [] {
        server.page("/small", "<!doctype html><html><head><title>small</title></head><body><p>hello</p></body></html>");
        return true;
    }();
    (void)pages;
    return server;
}

void set_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p90_us"] = us[us.size() * 9 / 10];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Runtime.evaluate of 1+1 through run_script: post to the socket thread, the browser's answer, JSON
// parse, the waiter woken.
void BM_EvaluateRoundTrip(benchmark::State& state) {
    auto& browser = shared_browser();
    browser.run_script("1+1");
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto v = browser.run_script("1+1");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        benchmark::DoNotOptimize(v);
    }
    set_percentiles(state, us);
}
BENCHMARK(BM_EvaluateRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_OpenLoopbackPage(benchmark::State& state) {
    auto& browser = shared_browser();
    std::string url = shared_server().url("/small");
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool loaded = browser.open(url);
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!loaded) state.SkipWithError("page did not load");
    }
    set_percentiles(state, us);
}
BENCHMARK(BM_OpenLoopbackPage)->Unit(benchmark::kMillisecond);

// Resident memory of the browser's whole process tree (its process group) with one small page open:
// the VmRSS sum (shared pages counted per process) and the Pss sum (shared pages split).
void BM_BrowserResidentMemory(benchmark::State& state) {
    auto& browser = shared_browser();
    browser.open(shared_server().url("/small"));
    pid_t pid = browser.pid().value_or(-1);
    long kib = 0, pss = 0;
    size_t processes = 0;
    for (auto _ : state) {
        kib = testing::group_rss_kib(pid);
        pss = testing::group_pss_kib(pid);
        processes = testing::pids_in_group(pid).size();
    }
    state.counters["rss_mib"] = static_cast<double>(kib) / 1024.0;
    state.counters["pss_mib"] = static_cast<double>(pss) / 1024.0;
    state.counters["main_rss_mib"] = static_cast<double>(testing::rss_kib(pid)) / 1024.0;
    state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_BrowserResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
