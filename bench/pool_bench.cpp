// A pooled hand-out (cache hit: liveness check, refresh, shielded hand-back) against a cold launch
// through the pool (headless Debian Chromium on a fresh profile). Target: pooled hand-out under 5 ms
// median. Each iteration is timed on its own; the median and 95th percentile are reported as counters.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

#include "browser/pool.h"
#include "browser/launch_options.h"
#include "support/test_env.h"

namespace {

using namespace tarnwicket;
using Clock = std::chrono::steady_clock;

browser::BrowserHandle launch_headless(const std::string& platform) {
    auto opts = browser::launch_options_for(browser::LaunchSite::platform_factory, platform, true);
    return browser::BrowserHandle(cdp::Browser::launch(opts));
}

struct Env {
    testing::ScratchRoots roots;
    Env() { roots.guard().set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"); }
};

Env& env() {
    static Env* e = new Env;
    return *e;
}

void report(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["max_ms"] = ms.back();
}

void BM_PooledHandOut(benchmark::State& state) {
    env();
    auto factory = [] { return launch_headless("bilibili"); };
    browser::get_or_create_browser("bilibili", factory).quit();  // warm: the pool holds a live browser
    std::vector<double> ms;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto h = browser::get_or_create_browser("bilibili", factory);
        h.quit();  // shielded: only hands it back
        auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(dt / 1000.0);
        ms.push_back(dt);
    }
    report(state, ms);
    browser::quit_all_pooled();
}
BENCHMARK(BM_PooledHandOut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_ColdLaunchThroughThePool(benchmark::State& state) {
    env();
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        const std::string platform = "cold" + std::to_string(n++);  // a fresh profile every time
        auto t0 = Clock::now();
        auto h = browser::get_or_create_browser(platform, [&] { return launch_headless(platform); });
        auto dt = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(dt / 1000.0);
        ms.push_back(dt);
        browser::quit_all_pooled();
    }
    report(state, ms);
}
BENCHMARK(BM_ColdLaunchThroughThePool)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
