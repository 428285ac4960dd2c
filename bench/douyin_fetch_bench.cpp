// One Douyin fetch of the fixture user A (five posts: three videos, two notes behind detail pages, four
// scroll passes) at TARNWICKET_PAUSE_SCALE (default 0.05 here; 1 is the client's own waits): in process
// through the Douyin fetcher on a pooled headless browser, and as the UI asks for it, POST
// /api/accounts/{id}/fetch on a running server whose pooled browser has a window on a virtual display.
// Reported: seconds per fetch (median and max over the iterations) and the scale they ran at; the
// fixed waits alone come to about 22.7 s × scale (see the waits in platforms/douyin/source.h).
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/launch_options.h"
#include "browser/pool.h"
#include "platforms/registry.h"
#include "support/douyin_fixture.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/pause.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwicket;
using Clock = std::chrono::steady_clock;

// The scale the bench was started with, read before any scratch roots set their own.
const std::string& scale_text() {
    static const std::string scale = [] {
        const char* s = std::getenv("TARNWICKET_PAUSE_SCALE");
        return std::string(s && *s ? s : "0.05");
    }();
    return scale;
}

struct Site {
    testing::DouyinFixtureSite site;
    util::TempDir scratch{fs::temp_directory_path(), "tw-douyin-bench-"};
    fs::path profile = scratch.path() / "douyin";
    Site() { testing::make_logged_in_profile(profile, site.web().url("/set-login")); }
};

Site& site() {
    static Site* s = new Site;
    return *s;
}

void report(benchmark::State& state, std::vector<double> seconds) {
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_s"] = seconds[seconds.size() / 2];
    state.counters["max_s"] = seconds.back();
    state.counters["scale"] = std::stod(scale_text());
}

void BM_DouyinFetchInProcess(benchmark::State& state) {
    scale_text();
    testing::ScratchRoots roots;
    auto& env = roots.guard();
    env.set("DOUYIN_PROFILE_DIR", site().profile.string());
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
    env.set("TARNWICKET_HOST_MAP", site().site.host_map());
    env.set("TARNWICKET_PAUSE_SCALE", scale_text());
    browser::get_or_create_browser("douyin", [] {
        auto o = browser::launch_options_for(browser::LaunchSite::platform_factory, "douyin", true);
        return browser::BrowserHandle(cdp::Browser::launch(o));
    });
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto items = platforms::get_fetcher("douyin", true)->fetch_recent(testing::DOUYIN_USER_A, 10);
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (items.size() != 5) state.SkipWithError("the fixture user did not give its five items");
        state.SetIterationTime(dt);
        seconds.push_back(dt);
    }
    report(state, seconds);
    browser::quit_all_pooled();
}
BENCHMARK(BM_DouyinFetchInProcess)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_DouyinFetchThroughTheApi(benchmark::State& state) {
    testing::VisibleDisplay display;
    if (!display.ok()) {
        state.SkipWithError("no virtual display");
        return;
    }
    const char* shown_on = std::getenv("DISPLAY");
    testing::ServerProcess server({{"DOUYIN_USE_REAL", "1"},
                                   {"DOUYIN_PROFILE_DIR", site().profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", site().site.host_map()},
                                   {"TARNWICKET_PAUSE_SCALE", scale_text()},
                                   {"DISPLAY", shown_on ? shown_on : ""}});
    const auto pasted =
        testing::paste_address(server.port(), site().site.web().url("/user/" + testing::DOUYIN_USER_A));
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto answer = testing::http_send(server.port(), "POST", pasted.fetch_path, "{}");
        const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (answer.status != 200) state.SkipWithError(("fetch answered " + std::to_string(answer.status)).c_str());
        state.SetIterationTime(dt);
        seconds.push_back(dt);
    }
    report(state, seconds);
}
BENCHMARK(BM_DouyinFetchThroughTheApi)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
