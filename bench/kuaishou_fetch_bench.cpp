// One Kuaishou fetch of a ten-card-cap profile against the fixture Kuaishou on loopback (real Chromium,
// a logged-in fixture profile): in process through the platform's fetcher with a pooled headless
// browser, and through HTTP as the UI asks (POST /api/accounts/{id}/fetch to a running server whose
// pooled browser is a window on a virtual display). Each at TARNWICKET_PAUSE_SCALE 0.05 and at the
// default waits (scale 1). The first fetch, which also launches the browser, is reported apart.
//
// Counters: median_ms and max_ms of the fetches after the first; first_fetch_ms; waits_ms, the fixed
// waits the source spends on this profile at the run's scale with the random open wait at its middle
// (4 s); other_ms = median_ms - waits_ms: page loads, DevTools round trips, the orchestration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "browser/launch_options.h"
#include "browser/pool.h"
#include "cdp/browser.h"
#include "platforms/kuaishou/source.h"
#include "platforms/registry.h"
#include "support/kuaishou_fixture.h"
#include "support/login_sites.h"
#include "support/test_env.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwicket;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

struct Site {
    testing::KuaishouFixtureSite site;
    util::TempDir scratch{fs::temp_directory_path(), "tw-kuaishou-bench-"};
    fs::path profile = scratch.path() / "kuaishou";
    Site() { testing::make_logged_in_profile(profile, site.web.url("/set-login-cookies")); }
};

Site& fixture() {
    static Site* s = new Site;
    return *s;
}

// The fixed waits of one fetch of 3xlazy at scale 1, from the source's own constants: the open wait
// (3 to 5 s, its middle), two scroll passes (its cards carry no video links, so the link count waits
// its whole limit each time), and the three card parts the page lacks (two captions, one cover class).
double waits_seconds_at_default() {
    using namespace platforms::kuaishou;
    return (PAGE_OPEN_WAIT_MIN_SEC + PAGE_OPEN_WAIT_MAX_SEC) / 2 + 2 * (SCROLL_WAIT_SEC + LINK_COUNT_WAIT_SEC) +
           3 * CARD_PART_WAIT_SEC;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void report(benchmark::State& state, std::vector<double> ms, double first_ms, double scale) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double waits = waits_seconds_at_default() * scale * 1000;
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = ms.back();
    state.counters["first_fetch_ms"] = first_ms;
    state.counters["waits_ms"] = waits;
    state.counters["other_ms"] = median - waits;
}

std::string scale_text(benchmark::State& state) { return state.range(0) == 100 ? "1" : "0.05"; }
double scale_of(benchmark::State& state) { return static_cast<double>(state.range(0)) / 100.0; }

void BM_KuaishouFetchInProcess(benchmark::State& state) {
    Site& s = fixture();
    testing::ScratchRoots roots;
    auto& env = roots.guard();
    env.set("KUAISHOU_USE_REAL", "1");
    env.set("KUAISHOU_PROFILE_DIR", s.profile.string());
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS);
    env.set("TARNWICKET_HOST_MAP", s.site.host_map());
    env.set("TARNWICKET_PAUSE_SCALE", scale_text(state));
    platforms::kuaishou::set_download_videos_for_tests(false);

    auto fetch = [] { return platforms::get_fetcher("kuaishou")->fetch_recent("3xlazy", 10).size(); };
    auto t0 = Clock::now();
    // No display here: the source's own factory call is handed a headless browser pooled first.
    browser::get_or_create_browser("kuaishou", [] {
        auto o = browser::launch_options_for(browser::LaunchSite::platform_factory, "kuaishou", true);
        return browser::BrowserHandle(cdp::Browser::launch(o));
    });
    size_t items = fetch();
    const double first_ms = ms_since(t0);
    std::vector<double> ms;
    for (auto _ : state) {
        t0 = Clock::now();
        items = fetch();
        const double took = ms_since(t0);
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
    }
    if (items != 6) state.SkipWithError("the fixture profile did not give its six videos");
    state.counters["items"] = static_cast<double>(items);
    report(state, ms, first_ms, scale_of(state));
    browser::quit_all_pooled();
    platforms::kuaishou::set_download_videos_for_tests(std::nullopt);
}

void BM_KuaishouFetchThroughHttp(benchmark::State& state) {
    Site& s = fixture();
    testing::VisibleDisplay display;
    if (!display.ok()) {
        state.SkipWithError("no display for the server's browser");
        return;
    }
    const char* shown_on = std::getenv("DISPLAY");
    testing::ServerProcess server({{"KUAISHOU_USE_REAL", "1"},
                                   {"KUAISHOU_PROFILE_DIR", s.profile.string()},
                                   {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                   {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                   {"TARNWICKET_HOST_MAP", s.site.host_map()},
                                   {"TARNWICKET_PAUSE_SCALE", scale_text(state)},
                                   {"DISPLAY", shown_on ? shown_on : ""}});
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_read_timeout(120, 0);
    const httplib::Headers headers = {
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Origin", server.base_url()},
        {"Referer", server.base_url() + "/"},
        {"Connection", "keep-alive"},
    };
    auto added = client.Post("/api/accounts/add_by_url", headers,
                             json{{"url", "https://www.kuaishou.com/profile/3xlazy"}}.dump(), "application/json");
    if (!added || added->status != 200) {
        state.SkipWithError("adding the creator failed");
        return;
    }
    const std::string path =
        "/api/accounts/" + std::to_string(json::parse(added->body)["account_local_id"].get<long long>()) + "/fetch";
    auto fetch = [&] {
        auto r = client.Post(path, headers, "{}", "application/json");
        return r && r->status == 200;
    };
    auto t0 = Clock::now();
    bool ok = fetch();
    const double first_ms = ms_since(t0);
    std::vector<double> ms;
    for (auto _ : state) {
        t0 = Clock::now();
        ok = fetch() && ok;
        const double took = ms_since(t0);
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
    }
    if (!ok) state.SkipWithError("a fetch failed");
    report(state, ms, first_ms, scale_of(state));
}

BENCHMARK(BM_KuaishouFetchInProcess)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KuaishouFetchInProcess)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KuaishouFetchThroughHttp)->Arg(5)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KuaishouFetchThroughHttp)->Arg(100)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
