// Health, heartbeat, update status, the plan probe and the status, test and credits operations,
// against the fake cloud.
#include <gtest/gtest.h>

#include "cloud/heartbeat.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Drives the cloud link through its public calls (heartbeat, snapshot, update status, plan probe,
// status document) and compares what the link remembers with what the fake cloud received. Each
// test gets a fixture of its own, so streaks, cached answers and request counts start at nothing.
// Time comes from the fixture's clock, which is why ages such as 180 s can be checked to the
// second. A fault or answer has to be set on the fake before the call that is to meet it.
struct CloudHealthTest : testing::LinkedClient {};

TEST_F(CloudHealthTest, AuthRefusalIsHeldUntilTheNextSuccess) {
    // Just two requests are refused, so the third heartbeat below succeeds without the fake being
    // healed.
    cloud.fail(route::HEARTBEAT, CloudFault::http(403).only(2));
    cloud::send_heartbeat();
    advance(60);
    cloud::send_heartbeat();
    auto s = cloud::snapshot();
    EXPECT_TRUE(s.auth_failed);
    EXPECT_EQ(s.fail_streak, 2);
    EXPECT_EQ(s.last_error, "心跳 HTTP 403");
    EXPECT_FALSE(s.connected);
    // Before any success there is no age to report; the field stays empty rather than 0, which
    // would mean contact just now.
    EXPECT_FALSE(s.stale_sec.has_value());

    advance(60);
    cloud::send_heartbeat();
    s = cloud::snapshot();
    EXPECT_FALSE(s.auth_failed);
    EXPECT_EQ(s.fail_streak, 0);
    EXPECT_EQ(s.last_error, "");
    EXPECT_TRUE(s.connected);
    // The clock is a double and the link keeps whole seconds, hence the cast. After two advances
    // of 60 s this is 1750000120.
    EXPECT_EQ(s.last_ok_at, static_cast<long long>(now.load()));

    // Connected turns false 180 s after the last success.
    advance(179);
    // No heartbeat is sent between these checks: the snapshot works out connected and the age from
    // the clock when it is asked. At 179 s the link still counts as connected, at exactly 180 s it
    // does not.
    EXPECT_TRUE(cloud::snapshot().connected);
    advance(1);
    EXPECT_FALSE(cloud::snapshot().connected);
    EXPECT_EQ(cloud::snapshot().stale_sec, 180);
}

// The heartbeat is called bare, so an exception escaping from it would fail the test. The outcome
// is read from the snapshot instead.
TEST_F(CloudHealthTest, HeartbeatFailuresAreRecordedNotRaised) {
    struct Case {
        const char* name;
        CloudFault fault;
        bool auth;
        std::string friendly;
    };
    // Only the refusal with 401 sets the auth flag. Its text is the same as for a closed
    // connection, so a caller that must tell the two apart needs the flag, not the text.
    std::vector<Case> cases = {
        {"503", CloudFault::http(503), false, "云端服务暂时不可用，稍后会自动重试"},
        {"401", CloudFault::http(401), true, "暂时无法连接云端，稍后会自动重试"},
        {"closed", CloudFault::close(), false, "暂时无法连接云端，稍后会自动重试"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh link the streak would run on, giving 2 and 3 in the later cases instead
        // of 1, and the 401 case would hand its auth flag to the one after it. Renewing also puts
        // the test clock back.
        renew_link();
        cloud.fail(route::HEARTBEAT, c.fault);
        cloud::send_heartbeat();
        auto s = cloud::snapshot();
        EXPECT_EQ(s.fail_streak, 1);
        EXPECT_EQ(s.auth_failed, c.auth);
        EXPECT_EQ(cloud::friendly_cloud_error(s.last_error), c.friendly) << s.last_error;
        // The recorded error must not carry the token.
        EXPECT_EQ(s.last_error.find(cloud.token()), std::string::npos);
    }
}

TEST_F(CloudHealthTest, FriendlyTextsNameTheTroubleNotTheHost) {
    // Raw errors come in several wordings: the link's own prefix with a status, transport
    // messages, a bare gateway line. Timeouts, failed connections and 5xx answers each have a
    // text, and the 401 gets the general one. No shown text repeats the address or host from the
    // raw error, and an empty error stays empty.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"心跳 HTTP 503", "云端服务暂时不可用，稍后会自动重试"},
        {"Operation timed out after 8001 milliseconds with 0 bytes received", "网络较慢或不稳定，稍后会自动重试"},
        {"HTTPSConnectionPool: Read timed out. (read timeout=8)", "网络较慢或不稳定，稍后会自动重试"},
        {"Failed to connect to 10.1.2.3 port 443 after 2 ms: Couldn't connect to server", "网络连接不通，请检查网络后重试"},
        {"Could not resolve host: api.example", "网络连接不通，请检查网络后重试"},
        {"502 Bad Gateway", "云端服务暂时不可用，稍后会自动重试"},
        {"推送 HTTP 401", "暂时无法连接云端，稍后会自动重试"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(cloud::friendly_cloud_error(raw), shown) << raw;
}

TEST_F(CloudHealthTest, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    for (const auto& c : std::vector<Case>{{"0.2.9", "0.2.10", true},
                                           {"0.2.10", "0.2.9", false},
                                           {"0.2.22", "0.2.22.0", false},
                                           {"0.2.22.0", "0.2.22", false},
                                           {"0.2.22", "0.2.0-beta3", false},
                                           {"0.2.2", "0.2.0-beta3", true},
                                           {"0.2.22", "0.3", true},
                                           {"0.2.22", "0.2.3", false},
                                           {"1.x", "1.0.1", true}})
        EXPECT_EQ(cloud::version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST_F(CloudHealthTest, HeartbeatAnswerSetsTheUpdateStatus) {
    // The running version is 0.2.22. The offered 0.2.3 is older, since 22 is greater than 3, so no
    // update shows; the minimum 0.3 is newer, so the client is below it. The two flags are
    // independent.
    cloud.set_heartbeat_answer({{"latest_client_version", "0.2.3"}, {"min_client_version", "0.3"}, {"download_url", "https://dl.example/x"}});
    cloud::send_heartbeat();
    auto u = cloud::get_status();
    EXPECT_EQ(u.current, "0.2.22");
    EXPECT_EQ(u.latest, "0.2.3");
    EXPECT_FALSE(u.update_available);
    EXPECT_TRUE(u.below_min);
    EXPECT_EQ(u.download_url, "https://dl.example/x");

    // Empty values change nothing; a newer release is offered.
    cloud.set_heartbeat_answer({{"latest_client_version", "0.2.30"}});
    cloud::send_heartbeat();
    u = cloud::get_status();
    EXPECT_TRUE(u.update_available);
    // The second answer names only the latest version, so the minimum and the download address are
    // still those of the first.
    EXPECT_EQ(u.min_supported, "0.3");
    EXPECT_EQ(u.download_url, "https://dl.example/x");

    // An unreadable 200 still counts as contact.
    cloud.fail(route::HEARTBEAT, CloudFault::not_json());
    advance(5);
    cloud::send_heartbeat();
    // The clock moved 5 s after the previous heartbeat, so this equality can only come from the
    // unreadable answer, not from the earlier success.
    EXPECT_EQ(cloud::snapshot().last_ok_at, static_cast<long long>(now.load()));
    // The unreadable answer leaves the last known version standing.
    EXPECT_EQ(cloud::get_status().latest, "0.2.30");
}

TEST_F(CloudHealthTest, HeartbeatBodyAndHeaders) {
    testing::LogCapture logs;
    cloud::CloudHooks hooks;
    // The hooks supply the parts of the body that the link does not know by itself. They must be
    // set before the heartbeat is sent, and the fixture's TearDown clears them again so they do
    // not reach the next test.
    hooks.login_statuses = [] {
        return nlohmann::ordered_json::array({{{"platform", "bilibili"}, {"status", "ok"}},
                                              {{"platform", "douyin"}, {"status", "expired"}}});
    };
    hooks.fetch_logs = [](size_t) {
        return nlohmann::ordered_json::array({{{"ts", "2030-01-01T00:00:00Z"}, {"ok", true}}});
    };
    cloud::set_cloud_hooks(hooks);
    cloud::send_heartbeat();
    auto rq = cloud.requests_to(route::HEARTBEAT).at(0);
    EXPECT_EQ(rq.header("Authorization"), "Bearer " + cloud.token());
    // The heartbeat states the client version in its body, not in the header that the subscription
    // and presign requests use.
    EXPECT_EQ(rq.header("X-Tarnwicket-Client-Version"), "");
    json b = rq.json();
    std::vector<std::string> keys;
    // A plain json object sorts its keys, so the raw body is parsed again as ordered_json to check
    // the order in which the keys were sent.
    auto ordered = nlohmann::ordered_json::parse(rq.body);
    for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"platforms", "client_version", "system", "fetch_logs_summary"}));
    ASSERT_EQ(b["platforms"].size(), 2u);
    EXPECT_EQ(b["platforms"][1]["status"], "expired");
    EXPECT_EQ(b["client_version"], "0.2.22");
    EXPECT_EQ(b["system"]["os"], "linux");
    // Cores and memory depend on the machine running the test, so they only get lower bounds.
    EXPECT_GE(b["system"]["cpu_cores"].get<int>(), 1);
    EXPECT_GT(b["system"]["memory_gb"].get<double>(), 0.0);
    EXPECT_GE(b["system"]["max_concurrent"].get<int>(), 1);
    EXPECT_EQ(b["system"]["power_mode"], "");
    EXPECT_EQ(b["fetch_logs_summary"]["last_fetch_at"], "2030-01-01T00:00:00Z");
    // The token went out in the Authorization header; no captured log line may repeat it.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(cloud.token()), std::string::npos) << l;
}

TEST_F(CloudHealthTest, HeartbeatNeedsAToken) {
    shell::settings::update_partial({{"cloud_token", ""}});
    cloud::send_heartbeat();
    EXPECT_EQ(cloud.count(route::HEARTBEAT), 0u);
    // A missing token ends the call before an attempt is noted, so an unlinked client does not
    // look like one that is failing.
    EXPECT_EQ(cloud::snapshot().last_attempt_at, 0);
}

TEST_F(CloudHealthTest, FetchLogCountsCoverTheLastDay) {
    // The summary takes the present as an argument, so this test needs neither the link's clock
    // nor a heartbeat.
    long long t = 1'750'000'000;  // 2025-06-15T15:06:40Z
    // Turns an age in seconds into a UTC timestamp: 60 gives 2025-06-15T15:05:40Z.
    auto ts = [&](long long ago) {
        std::time_t x = t - ago;
        std::tm tm{};
        gmtime_r(&x, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return std::string(buf);
    };
    // The successes 60 s and 2 h old count, which makes 2, and the failure 23 h old makes 1. The
    // record 25 h old is outside the day. The one whose time cannot be read is left out too,
    // otherwise there would be 2 failures.
    nlohmann::ordered_json records = nlohmann::ordered_json::array({
        {{"ts", ts(60)}, {"ok", true}},
        {{"ts", ts(23 * 3600)}, {"ok", false}},
        {{"ts", ts(25 * 3600)}, {"ok", true}},
        {{"ts", "yesterday"}, {"ok", false}},
        {{"ts", ts(2 * 3600)}, {"ok", true}},
    });
    auto s = cloud::fetch_logs_summary(records, t);
    EXPECT_EQ(s["last_fetch_at"], ts(60));
    EXPECT_EQ(s["success_24h"], 2);
    EXPECT_EQ(s["failure_24h"], 1);
    // With no records the last fetch is null, not an empty string.
    EXPECT_TRUE(cloud::fetch_logs_summary(nlohmann::ordered_json::array(), t)["last_fetch_at"].is_null());
}

TEST_F(CloudHealthTest, PlanIntervalIsClamped) {
    struct Case {
        const char* name;
        json me;
        long long expected;
    };
    // Positive values are held between 600 and 86400 s. Zero, negative, null and missing values
    // count as no value and give the default of 1800, so -5 is not raised to 600.
    std::vector<Case> cases = {
        {"300", {{"refresh_interval", 300}}, 600},
        {"100000", {{"refresh_interval", 100000}}, 86400},
        {"1200", {{"refresh_interval", 1200}}, 1200},
        {"0", {{"refresh_interval", 0}}, 1800},
        {"missing", json::object(), 1800},
        {"null", {{"refresh_interval", nullptr}}, 1800},
        {"negative", {{"refresh_interval", -5}}, 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud.set_me(c.me);
        // The clock stands still between cases, yet each new answer takes effect at once: the
        // probe asks the cloud every time and does not use an answer remembered for 300 s.
        EXPECT_EQ(cloud::get_dynamic_fetch_interval(), c.expected);
    }
    // 900 lies within the range and would be used as it is, so the 1800 below shows that a failed
    // probe falls back to the default.
    cloud.set_me({{"refresh_interval", 900}});
    cloud.fail(route::ME, CloudFault::http(500));
    EXPECT_EQ(cloud::get_dynamic_fetch_interval(), 1800);
    cloud.fail(route::ME, CloudFault::hang_for(20s));
    // (the probe's own 8-s limit applies; the fake hangs longer)
    EXPECT_EQ(cloud::get_dynamic_fetch_interval(), 1800);
    cloud.release_hangs();
    cloud.heal_all();
    shell::settings::update_partial({{"cloud_token", ""}});
    // Earlier cases have already asked, so the count is compared with its value here. Without a
    // token the default comes back and no request is made.
    size_t before = cloud.count(route::ME);
    EXPECT_EQ(cloud::get_dynamic_fetch_interval(), 1800);
    EXPECT_EQ(cloud.count(route::ME), before);
}

TEST_F(CloudHealthTest, StatusUsesTheStoredEndpoint) {
    // Only the environment names the cloud: heartbeats go out, but the status is not "configured"
    // and asks the cloud nothing.
    cloud::send_heartbeat();
    EXPECT_EQ(cloud.count(route::HEARTBEAT), 1u);
    auto s = cloud::cloud_status();
    EXPECT_EQ(s["configured"], false);
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["endpoint"], "");
    EXPECT_EQ(s["has_token"], true);
    EXPECT_EQ(cloud.count(route::ME), 0u);
    EXPECT_EQ(s["warnings"], nlohmann::ordered_json::array());
    EXPECT_TRUE(s["plan"].is_null());

    // The stored endpoint ends in a slash; the status below reports it without one.
    shell::settings::update_partial({{"cloud_endpoint", cloud.endpoint() + "/"}});
    cloud.set_me({{"warnings", {"quota almost used"}}, {"plan", "free"}, {"effective_plan", "trial"}});
    s = cloud::cloud_status();
    EXPECT_EQ(s["configured"], true);
    EXPECT_EQ(s["endpoint"], cloud.endpoint());
    EXPECT_EQ(s["is_local_endpoint"], true);
    EXPECT_EQ(s["warnings"], nlohmann::ordered_json::array({"quota almost used"}));
    // The effective plan takes precedence over the plan: trial is shown, not free.
    EXPECT_EQ(s["plan"], "trial");
    EXPECT_EQ(s["last_cloud_ok_at"], static_cast<long long>(now.load()));
    // The clock has not moved since the last contact, so the age is 0, unlike the empty value
    // before any success.
    EXPECT_EQ(s["cloud_stale_sec"], 0);
    EXPECT_EQ(s["pushed_count"], 0);
    EXPECT_EQ(s["pending_count"], 0);
    EXPECT_TRUE(s["last_pushed_at"].is_null());
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // The order of the keys is checked as well as their names, so a field added or moved in the
    // status has to be changed here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"configured", "connected", "endpoint", "is_local_endpoint", "has_token",
                                              "last_pushed_at", "last_cloud_ok_at", "cloud_stale_sec", "cloud_last_error",
                                              "auth_failed", "pushed_count", "pending_count", "warnings", "plan"}));
}

TEST_F(CloudHealthTest, ClientMeIsCachedAndRotatesTheToken) {
    testing::LogCapture logs;
    // The status asks the cloud only when an endpoint is stored; the fixture sets it in the
    // environment alone.
    shell::settings::update_partial({{"cloud_endpoint", cloud.endpoint()}});
    std::string fresh = "rotated-token-abcdef-987654";
    cloud.set_me({{"new_token", fresh}, {"plan", "pro"}});
    // This one call fetches the answer, stores the new token it carries and remembers the plan.
    auto s = cloud::cloud_status();
    EXPECT_EQ(shell::settings::cloud_token(), fresh);
    EXPECT_TRUE(logs.contains("cloud_token rotated by server"));
    EXPECT_EQ(cloud.count(route::ME), 1u);
    // The rotated token goes into the settings, but must not show up in the status document handed
    // to callers.
    EXPECT_EQ(s.dump().find(fresh), std::string::npos);

    // Within 300 s the remembered answer serves (the fake would now refuse the old token anyway).
    advance(299);
    // The client now holds the rotated token, so the fake has to expect it before the next real
    // request.
    cloud.set_token(fresh);
    EXPECT_EQ(cloud::cloud_status()["plan"], "pro");
    EXPECT_EQ(cloud.count(route::ME), 1u);
    // 299 + 2 = 301 s since the answer was fetched, just past the 300 s for which it serves.
    advance(2);
    cloud.set_me({{"plan", "max"}});
    EXPECT_EQ(cloud::cloud_status()["plan"], "max");
    EXPECT_EQ(cloud.requests_to(route::ME).back().header("Authorization"), "Bearer " + fresh);

    // Once it has expired, a failing answer gives nothing (no plan) and leaves the stored token alone.
    advance(400);
    cloud.fail(route::ME, CloudFault::http(500));
    // The expired answer is not brought back when the refresh fails: the plan is null, not max.
    EXPECT_TRUE(cloud::cloud_status()["plan"].is_null());
    EXPECT_EQ(shell::settings::cloud_token(), fresh);
}

}  // namespace
}  // namespace tarnwicket
