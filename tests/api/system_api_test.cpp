// The keep-awake and start-at-login endpoints against a real tarnwicket-server, with a stand-in
// systemd-inhibit on its PATH and a private XDG config home.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/fake_inhibit.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::http_get;
using testing::http_send;

// Starts server processes, drives them over HTTP and checks the JSON answers against what the fake
// helper recorded and what landed on disk. SystemApi owns the surroundings: both fixtures derive
// from it, so the fake and the XDG folder are built before the srv member and outlive it, and
// env() points the server at them. get() and send() leave the HTTP code in last_status, so a
// status check must directly follow the request it is about. A body that is not JSON makes
// json::parse throw, which fails the test.
struct SystemApi {
    testing::FakeSystemdInhibit fake;
    util::TempDir xdg{fs::temp_directory_path(), "tw-xdg-"};
    int last_status = 0;

    std::map<std::string, std::string> env() const {
        return {{"PATH", fake.path_env()}, {"XDG_CONFIG_HOME", xdg.path().string()}};
    }
    json get(const testing::ServerProcess& srv, const std::string& path) {
        auto a = http_get(srv.port(), path);
        last_status = a.status;
        return json::parse(a.body);
    }
    json send(const testing::ServerProcess& srv, const std::string& method, const std::string& path, const std::string& body = "") {
        auto a = http_send(srv.port(), method, path, body);
        last_status = a.status;
        return json::parse(a.body);
    }
};

// SystemApi has to stay a base and not become a later member: srv calls env() while it is being
// initialised, which needs fake and xdg already built. The one-argument get() hides the inherited
// one, hence the qualified call.
struct KeepaliveApi : SystemApi, ::testing::Test {
    testing::ServerProcess srv{env()};
    json get(const std::string& path) { return SystemApi::get(srv, path); }
    json post(const std::string& path) { return send(srv, "POST", path); }
};

// The lid action depends on the machine, so just its type is fixed, and lid_safe must agree with
// it: "do_nothing" gives true, another string gives false. The ASSERT leaves this helper alone;
// the calling test carries on.
void expect_linux_status(const json& s, bool blocked) {
    EXPECT_EQ(s["os"], "linux");
    EXPECT_EQ(s["supported"], true);
    EXPECT_EQ(s["sleep_blocked"], blocked);
    ASSERT_TRUE(s["lid_action"].is_string());
    EXPECT_EQ(s["lid_safe"], s["lid_action"] == "do_nothing");
    EXPECT_FALSE(s.contains("modern_standby"));
    EXPECT_FALSE(s.contains("external_displays"));
}

TEST_F(KeepaliveApi, StartUpTakesTheBlockAndTheServersShutdownReleasesIt) {
    ASSERT_EQ(fake.live_holders().size(), 1u) << srv.output();
    EXPECT_NE(srv.output().find("keepalive auto_start=True, enable() -> True"), std::string::npos) << srv.output();
    json s = get("/api/keepalive");
    ASSERT_EQ(last_status, 200);
    expect_linux_status(s, true);
    EXPECT_EQ(s["auto_start"], true) << "nothing stored: on";

    // Stopping by hand, before the fixture is torn down, lets the test see the exit code and then
    // ask the still living fake whether the holder is gone.
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_TRUE(fake.live_holders().empty());
}

TEST_F(KeepaliveApi, EnableDisableAndTheOperatingSystemsListing) {
    json r = post("/api/keepalive/disable");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(r["ok"], true);
    expect_linux_status(r["status"], false);
    EXPECT_TRUE(fake.live_holders().empty());
    json v = get("/api/keepalive/verify");
    // The evidence is compared with itself, so its wording is free, while ok, command and the
    // absence of further keys are fixed.
    EXPECT_EQ(v, (json{{"ok", false}, {"command", "systemd-inhibit --list"}, {"evidence", v["evidence"]}}));

    // The second round proves that enabling twice is harmless: it answers the same but starts no
    // further helper, so the count below is 2 and not 3.
    for (int i = 0; i < 2; ++i) {
        r = post("/api/keepalive/enable");
        ASSERT_EQ(last_status, 200);
        EXPECT_EQ(r["ok"], true);
        expect_linux_status(r["status"], true);
    }
    EXPECT_EQ(fake.blocking_calls().size(), 2u) << "one at start, one after the disable";
    EXPECT_EQ(fake.live_holders().size(), 1u);

    v = get("/api/keepalive/verify");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["command"], "systemd-inhibit --list");
    EXPECT_NE(v["evidence"].get<std::string>().find("tarnwicket"), std::string::npos) << v;
    EXPECT_EQ(get("/api/keepalive")["auto_start"], true) << "switching does not touch the stored preference";
}

TEST_F(KeepaliveApi, AutoStartIsStoredAndBadBodiesAre422) {
    json r = send(srv, "PUT", "/api/keepalive/auto_start", R"({"auto_start": false})");
    ASSERT_EQ(last_status, 200) << r;
    EXPECT_EQ(r, (json{{"auto_start", false}}));
    EXPECT_EQ(get("/api/keepalive")["auto_start"], false);
    // Reads the file itself to show that the choice reached the disk. An unreadable file becomes
    // an empty object, whose missing value is null and not false, so the check fails without a
    // parse exception.
    auto stored = json::parse(util::read_file(srv.roots() / "config" / "settings.json").value_or("{}"));
    EXPECT_EQ(stored["keepalive"]["auto_start"], false);

    // Wrong type, number, missing key, null, broken JSON and a non-object body. The false stored
    // above must survive them, which is checked after the loop.
    for (const char* body : {R"({"auto_start": "sometimes"})", R"({"auto_start": 2})", R"({})", R"({"auto_start": null})", "not json", R"([true])"}) {
        r = send(srv, "PUT", "/api/keepalive/auto_start", body);
        EXPECT_EQ(last_status, 422) << body;
        EXPECT_TRUE(r.contains("detail")) << body;
    }
    EXPECT_EQ(get("/api/keepalive")["auto_start"], false);
    EXPECT_EQ(get("/api/keepalive")["sleep_blocked"], true) << "the preference applies at the next start";
}

// Uses SystemApi directly because the settings must be on disk before a server starts, while the
// fixture would have launched one already.
TEST(KeepaliveStartUp, AStoredNoTakesNoBlockAndAFailingHelperIsReported) {
    SystemApi api;
    util::TempDir config{fs::temp_directory_path(), "tw-config-"};
    // The temporary stream closes at the end of the statement, so the text is flushed before the
    // server reads it.
    std::ofstream(config.path() / "settings.json") << R"({"keepalive": {"auto_start": false}})";
    auto env = api.env();
    env["TARNWICKET_CONFIG_DIR"] = config.path().string();
    {
        // The inner scope ends this server before the settings are rewritten and the second one
        // starts with the same folders.
        testing::ServerProcess srv(env);
        EXPECT_TRUE(api.fake.blocking_calls().empty()) << srv.output();
        EXPECT_EQ(srv.output().find("keepalive auto_start"), std::string::npos);
        EXPECT_EQ(api.get(srv, "/api/keepalive")["sleep_blocked"], false);
    }
    // A helper that cannot take the block (no system bus) answers ok false, at start and on request.
    api.fake.fail_to_inhibit();
    // Opening the stream truncates the file, so this replaces the stored false.
    std::ofstream(config.path() / "settings.json") << R"({"keepalive": {"auto_start": true}})";
    testing::ServerProcess srv(env);
    EXPECT_NE(srv.output().find("keepalive auto_start=True, enable() -> False"), std::string::npos) << srv.output();
    json r = api.send(srv, "POST", "/api/keepalive/enable");
    ASSERT_EQ(api.last_status, 200);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["status"]["sleep_blocked"], false);
    // The fake's record spans both servers: none from the first, then one at start and one for the
    // POST. A failed attempt is therefore counted, and it does not stop a later request from
    // trying again.
    EXPECT_EQ(api.fake.blocking_calls().size(), 2u);
}

struct AutostartApi : SystemApi, ::testing::Test {
    testing::ServerProcess srv{env()};
    // Initialised after the SystemApi base, so xdg.path() is valid here. It is the place the
    // server should derive from XDG_CONFIG_HOME.
    fs::path entry = xdg.path() / "autostart" / "tarnwicket.desktop";
    json get(const std::string& path) { return SystemApi::get(srv, path); }
    json post(const std::string& path) { return send(srv, "POST", path); }
};

TEST_F(AutostartApi, EnableWritesTheEntryAndDisableRemovesIt) {
    const std::string launcher = (testing::bin_dir() / "tarnwicket").string();
    json s = get("/api/autostart/status");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(s, (json{{"platform", "linux"}, {"enabled", false}, {"executable", launcher}}));

    // Repeating the call must succeed with the same answer although the entry already exists; the
    // disable loop below does likewise when the entry is already gone.
    for (int i = 0; i < 2; ++i) {
        json r = post("/api/autostart/enable");
        ASSERT_EQ(last_status, 200);
        EXPECT_EQ(r, (json{{"ok", true}, {"message", "已写入 XDG autostart: " + entry.string()}, {"enabled", true}}));
    }
    // The newlines on both sides make this a whole-line match: an argument after the launcher
    // path, or quotes around it, would fail.
    EXPECT_NE(util::read_file(entry).value_or("").find("\nExec=" + launcher + "\n"), std::string::npos);
    EXPECT_EQ(get("/api/autostart/status")["enabled"], true);

    for (int i = 0; i < 2; ++i) {
        json r = post("/api/autostart/disable");
        ASSERT_EQ(last_status, 200);
        EXPECT_EQ(r, (json{{"ok", true}, {"message", "已移除 XDG autostart"}, {"enabled", false}}));
    }
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(AutostartApi, AFailedWriteAnswersOkFalseWithTheReason) {
    // A regular file with the folder's name blocks the write whatever rights the test user has,
    // which removing permissions would not do for root.
    std::ofstream(xdg.path() / "autostart") << "a file where the folder should be";
    json r = post("/api/autostart/enable");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(r["ok"], false);
    // rfind with position 0 is a starts-with test; the reason after the prefix is left open.
    EXPECT_EQ(r["message"].get<std::string>().rfind("写 autostart 失败：", 0), 0u) << r;
    EXPECT_EQ(r["enabled"], false);
}

}  // namespace
}  // namespace tarnwicket
