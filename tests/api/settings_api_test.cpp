// The settings and browser endpoints against a real tarnwicket-server.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using nlohmann::json;
using testing::http_get;
using testing::http_send;

// Each test gets its own server. put sends JSON and send sends raw text; both, like get, leave the
// status in last_status, which the next request overwrites. stored reads the settings file itself,
// which shows what the answers hide, such as the key.
struct SettingsApiTest : ::testing::Test {
    testing::ServerProcess srv;
    int last_status = 0;

    json put(const std::string& path, const json& body) { return send(path, body.dump()); }
    json send(const std::string& path, const std::string& raw) {
        auto a = http_send(srv.port(), "PUT", path, raw);
        last_status = a.status;
        // An answer that is not JSON throws here and fails the test.
        return json::parse(a.body);
    }
    json get(const std::string& path) {
        auto a = http_get(srv.port(), path);
        last_status = a.status;
        return json::parse(a.body);
    }
    // Gives a null value when the file cannot be read, for instance before anything was saved.
    json stored() {
        auto text = util::read_file(srv.roots() / "config" / "settings.json");
        return text ? json::parse(*text) : json();
    }
};

// Nothing has been saved yet, so these are the defaults. Secrets are represented by flags that say
// whether one is set.
TEST_F(SettingsApiTest, ViewStartsFromTheDefaultsWithSecretsHidden) {
    json v = get("/api/settings");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(v["asr"]["mode"], "off");
    EXPECT_EQ(v["asr"]["has_key"], false);
    EXPECT_EQ(v["has_cloud_token"], false);
    EXPECT_EQ(v["schedule"], (json{{"enabled", false}, {"start_hour", 0}, {"end_hour", 24}}));
}

TEST_F(SettingsApiTest, AsrValidationFailuresAnswer400AndChangeNothing) {
    struct Case {
        json body;
        std::string detail;
    };
    // Each case is sent on top of the defaults, since the refusal before it must have left mode at
    // off. The first sends no provider, and the message shows that dashscope applies then.
    for (const auto& c : {Case{{{"mode", "user_key"}}, "asr.api_key required when mode=user_key and provider=dashscope"},
                          Case{{{"mode", "cloud_pack"}}, "cloud_endpoint required when mode=cloud_pack"},
                          Case{{{"mode", "fast"}}, "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got 'fast'"}}) {
        json r = put("/api/settings/asr", c.body);
        EXPECT_EQ(last_status, 400) << c.body;
        EXPECT_EQ(r["detail"], c.detail);
        EXPECT_EQ(get("/api/settings")["asr"]["mode"], "off");
    }
    // A value of the wrong type answers 422, while a value of the right type that breaks a rule,
    // as in the cases above, answers 400.
    put("/api/settings/asr", {{"auto_run", "sometimes"}});
    EXPECT_EQ(last_status, 422);
    put("/api/settings/asr", {{"language", 5}});
    EXPECT_EQ(last_status, 422);
}

// api_key has three meanings: a string sets the key, null leaves it alone and an empty string
// clears it. Fields that are not sent keep their values.
TEST_F(SettingsApiTest, AsrFieldsChangeOneByOneAndAnEmptyKeyClearsIt) {
    json v = put("/api/settings/asr", {{"mode", "user_key"}, {"api_key", "sk-secret"}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["asr"]["mode"], "user_key");
    // The view blanks the key and reports it through has_key, while the file below holds the real
    // one.
    EXPECT_EQ(v["asr"]["api_key"], "");
    EXPECT_EQ(v["asr"]["has_key"], true);
    EXPECT_EQ(stored()["asr"]["api_key"], "sk-secret");

    v = put("/api/settings/asr", {{"language", "en"}, {"auto_run", true}, {"api_key", nullptr}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["asr"]["language"], "en");
    EXPECT_EQ(v["asr"]["auto_run"], true);
    EXPECT_EQ(v["asr"]["has_key"], true) << "a null key leaves the key alone";

    v = put("/api/settings/asr", {{"mode", "off"}, {"api_key", ""}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["asr"]["has_key"], false);
    EXPECT_EQ(stored()["asr"]["api_key"], "");
    // The language came from the request before and survives a save that did not mention it.
    EXPECT_EQ(stored()["asr"]["language"], "en");
}

TEST_F(SettingsApiTest, ScheduleAcceptsHoursAcrossMidnightAndRefusesOutOfRange) {
    // Start after end is accepted and means a span over midnight, here from 22 to 7.
    json v = put("/api/settings/schedule", {{"start_hour", 22}, {"end_hour", 7}, {"enabled", true}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["schedule"], (json{{"enabled", true}, {"start_hour", 22}, {"end_hour", 7}}));

    json r = put("/api/settings/schedule", {{"start_hour", -1}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "schedule.start_hour must be int in [0,24], got -1");
    r = put("/api/settings/schedule", {{"end_hour", 25}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "schedule.end_hour must be int in [0,24], got 25");
    // Both refusals left the stored hours alone, so 22 from the first save is still there.
    EXPECT_EQ(get("/api/settings")["schedule"]["start_hour"], 22);

    // An empty body goes through send because put would send JSON text. It counts as a request
    // that changes nothing and answers with the current schedule.
    v = send("/api/settings/schedule", "");
    EXPECT_EQ(last_status, 200);
    EXPECT_EQ(v["schedule"], (json{{"enabled", true}, {"start_hour", 22}, {"end_hour", 7}}));
    put("/api/settings/schedule", {{"start_hour", "noon"}});
    EXPECT_EQ(last_status, 422);
}

TEST_F(SettingsApiTest, BrowserPathMustExistAndBlanksClearIt) {
    // The message names the path without the surrounding blanks, so trimming happens before the
    // check for existence.
    json r = put("/api/settings/browser", {{"browser_path", "  /no/such/chrome  "}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "路径不存在: /no/such/chrome");
    EXPECT_EQ(get("/api/settings")["browser_path"], "");

    // The name has a space inside, which trimming must keep. The file is never made executable, so
    // existing is enough to be accepted.
    auto exe = srv.roots() / "my chrome";
    std::ofstream(exe) << "#!/bin/sh\n";
    json v = put("/api/settings/browser", {{"browser_path", " " + exe.string() + "\t"}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["browser_path"], exe.string());
    EXPECT_EQ(get("/api/browsers/detect")["current"], exe.string());

    // A path of nothing but blanks trims to an empty one, which clears the setting instead of
    // being looked up on disk.
    v = put("/api/settings/browser", {{"browser_path", "   "}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["browser_path"], "");
    EXPECT_EQ(stored()["browser_path"], "");
    put("/api/settings/browser", {{"browser_path", 12}});
    EXPECT_EQ(last_status, 422);
}

// Needs Chromium installed at /usr/bin/chromium on the machine that runs the test.
TEST_F(SettingsApiTest, DetectListsTheInstalledChromium) {
    json d = get("/api/browsers/detect");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(d["current"], "");
    bool found = false;
    // An entry with this path but another name leaves found false, so path and name must both
    // match.
    for (const auto& b : d["detected"])
        if (b["path"] == "/usr/bin/chromium") found = b["name"] == "Chromium";
    EXPECT_TRUE(found) << d;
}

// A settings file that does not parse (one trailing comma) is kept before the first save replaces it,
// and the view says it could not be read.
TEST_F(SettingsApiTest, AnUnparsableFileIsKeptBeforeASaveAndTheViewSaysSo) {
    const auto dir = srv.roots() / "config";
    const std::string broken = R"({"asr": {"mode": "user_key", "api_key": "sk-user-secret",}, "cloud_token": "tok-1"})";
    // The server is already running, so the error in the next view shows that the file is read
    // again after startup.
    std::ofstream(dir / "settings.json") << broken;

    json v = get("/api/settings");
    ASSERT_EQ(last_status, 200);
    ASSERT_TRUE(v.contains("load_error")) << v.dump();
    EXPECT_NE(v["load_error"].get<std::string>().find("设置文件无法读取"), std::string::npos);
    EXPECT_EQ(v["asr"]["mode"], "off");  // defaults stand in

    put("/api/settings/schedule", {{"enabled", true}});
    ASSERT_EQ(last_status, 200);
    // The part after the prefix varies, so copies are found by how their name starts; rfind with
    // position 0 is a starts-with test.
    std::vector<std::filesystem::path> kept;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(util::read_file(kept[0]).value_or(""), broken);  // the key and the token are still there
    // The copy holds a key and a token, so it must be readable and writable by the owner alone,
    // mode 0600.
    EXPECT_EQ(std::filesystem::status(kept[0]).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_NE(srv.output().find("WARNING settings.json could not be read; kept it as " + kept[0].string()),
              std::string::npos)
        << srv.output();
    EXPECT_EQ(stored()["schedule"]["enabled"], true);
    // After the save the file parses again, so load_error is gone and the view names the copy
    // instead.
    json after = get("/api/settings");
    EXPECT_FALSE(after.contains("load_error"));
    EXPECT_EQ(after["unreadable_settings_kept_as"], kept[0].string());

    // A file that parses is never set aside.
    put("/api/settings/schedule", {{"enabled", false}});
    // Each matching name adds 1 to the sum. A count of 1 means the second save made no further
    // copy.
    size_t copies = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        copies += e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0;
    EXPECT_EQ(copies, 1u);
}

// A wrong-typed stored value blocks only changes of its own section, whose answer names it.
TEST_F(SettingsApiTest, AWrongTypedValueBlocksOnlyItsOwnSection) {
    std::ofstream(srv.roots() / "config" / "settings.json")
        << R"({"asr": {"mode": "off"}, "schedule": {"enabled": false, "start_hour": "abc"}, "cloud_token": "tok-2"})";
    // The stored start_hour is text, yet a change to asr goes through and writes the bad value and
    // the cloud token back unchanged.
    json asr = put("/api/settings/asr", {{"language", "en"}});
    EXPECT_EQ(last_status, 200) << asr.dump();
    EXPECT_EQ(stored()["asr"]["language"], "en");
    EXPECT_EQ(stored()["cloud_token"], "tok-2");
    EXPECT_EQ(stored()["schedule"]["start_hour"], "abc");  // left for its own section
    EXPECT_NE(srv.output().find("schedule.start_hour must be int in [0,24], got 'abc'"), std::string::npos);

    // Changing enabled alone is refused because the stored start_hour would still be abc. Sending
    // start_hour 8 replaces the bad value, so that change is accepted and repairs the section.
    json sched = put("/api/settings/schedule", {{"enabled", true}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(sched["detail"], "schedule.start_hour must be int in [0,24], got 'abc'");
    sched = put("/api/settings/schedule", {{"start_hour", 8}});
    EXPECT_EQ(last_status, 200) << sched.dump();
    EXPECT_EQ(stored()["schedule"]["start_hour"], 8);
}

}  // namespace
}  // namespace tarnwicket
