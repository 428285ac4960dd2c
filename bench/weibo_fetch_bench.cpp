// One Weibo fetch of a lazily loaded profile (nine cards in three batches, seven posts) against the
// fixture Weibo on loopback, with the limit the UI uses (10): in process through the platform's fetcher
// with a warm pooled browser, and through a running server as the UI asks (POST of the account's fetch
// on a kept-alive connection with a browser's headers, the pooled browser in a window on a virtual
// display). TARNWICKET_PAUSE_SCALE scales the source's waits (default here 0.05; 1 gives the wall
// time a user meets, whose waits alone are about 17 s on this profile).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "browser/launch_options.h"
#include "browser/pool.h"
#include "platforms/registry.h"
#include "support/login_sites.h"
#include "support/subscribe_flow.h"
#include "support/test_env.h"
#include "support/weibo_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace tw = tarnwicket;
using nlohmann::json;

// Read once, before the scratch roots put their own scale into the environment.
const std::string& pause_scale() {
    static const std::string scale = [] {
        const char* s = std::getenv("TARNWICKET_PAUSE_SCALE");
        return std::string(s && *s ? s : "0.05");
    }();
    return scale;
}

// The fixture site and a logged-in profile, shared by both runs.
struct Fixture {
    Fixture() : profiles(fs::temp_directory_path(), "tw-weibo-bench-") {
        tw::testing::make_logged_in_profile(profile(), site.web.url("/set-login-cookies"));
    }
    fs::path profile() const { return profiles.path() / "weibo"; }
    tw::testing::WeiboFixtureSite site;
    tw::util::TempDir profiles;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WeiboFetch_InProcess(benchmark::State& state) {
    pause_scale();
    tw::testing::ScratchRoots roots;
    auto& env = roots.guard();
    env.set("WEIBO_PROFILE_DIR", fixture().profile().string());
    env.set("TARNWICKET_BROWSER_PATH", "/usr/bin/chromium");
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", tw::testing::NO_OUTSIDE_BROWSER_ARGS);
    env.set("TARNWICKET_HOST_MAP", fixture().site.host_map().dump());
    env.set("TARNWICKET_PAUSE_SCALE", pause_scale());
    // Warm: a headless browser on the profile waits in the pool, as after the first fetch of a session.
    tw::browser::get_or_create_browser("weibo", [] {
        auto o = tw::browser::launch_options_for(tw::browser::LaunchSite::platform_factory, "weibo", true);
        return tw::browser::BrowserHandle(tw::cdp::Browser::launch(o));
    });
    for (auto _ : state) {
        auto items = tw::platforms::get_fetcher("weibo", true)->fetch_recent("1234567890", 10);
        if (items.size() != 7) {
            state.SkipWithError(("fetched " + std::to_string(items.size()) + " items").c_str());
            break;
        }
    }
    tw::browser::quit_all_pooled();
}
BENCHMARK(BM_WeiboFetch_InProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WeiboFetch_Http(benchmark::State& state) {
    tw::testing::VisibleDisplay display;
    if (!display.ok()) {
        state.SkipWithError("no display for the server's visible browser");
        return;
    }
    const char* shown_on = std::getenv("DISPLAY");
    tw::testing::ServerProcess server({{"WEIBO_USE_REAL", "1"},
                                       {"WEIBO_PROFILE_DIR", fixture().profile().string()},
                                       {"TARNWICKET_BROWSER_PATH", "/usr/bin/chromium"},
                                       {"TARNWICKET_BROWSER_EXTRA_ARGS", tw::testing::NO_OUTSIDE_BROWSER_ARGS},
                                       {"TARNWICKET_HOST_MAP", fixture().site.host_map().dump()},
                                       {"TARNWICKET_PAUSE_SCALE", pause_scale()},
                                       {"DISPLAY", shown_on ? shown_on : ""}});
    const auto pasted =
        tw::testing::paste_address(server.port(), fixture().site.web_origin() + "/u/1234567890");

    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_read_timeout(300, 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    const httplib::Headers headers = {
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Origin", origin},
        {"Referer", origin + "/"}};
    // The first fetch starts the pooled browser; the timed ones find it warm, as the in-process run does.
    auto first = client.Post(pasted.fetch_path, headers, "{}", "application/json");
    if (!first || first->status != 200) {
        state.SkipWithError(first ? first->body.c_str() : "no answer");
        return;
    }
    for (auto _ : state) {
        auto res = client.Post(pasted.fetch_path, headers, "{}", "application/json");
        if (!res || res->status != 200 || !json::parse(res->body).contains("new_items")) {
            state.SkipWithError(res ? res->body.c_str() : "no answer");
            return;
        }
    }
}
BENCHMARK(BM_WeiboFetch_Http)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
