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

struct SettingsApiTest : ::testing::Test {
    testing::ServerProcess srv;
    int last_status = 0;

    json put(const std::string& path, const json& body) { return send(path, body.dump()); }
    json send(const std::string& path, const std::string& raw) {
        auto a = http_send(srv.port(), "PUT", path, raw);
        last_status = a.status;
        return json::parse(a.body);
    }
    json get(const std::string& path) {
        auto a = http_get(srv.port(), path);
        last_status = a.status;
        return json::parse(a.body);
    }
    json stored() {
        auto text = util::read_file(srv.roots() / "config" / "settings.json");
        return text ? json::parse(*text) : json();
    }
};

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
    for (const auto& c : {Case{{{"mode", "user_key"}}, "asr.api_key required when mode=user_key and provider=dashscope"},
                          Case{{{"mode", "cloud_pack"}}, "cloud_endpoint required when mode=cloud_pack"},
                          Case{{{"mode", "fast"}}, "asr.mode must be one of ('off', 'user_key', 'cloud_pack'), got 'fast'"}}) {
        json r = put("/api/settings/asr", c.body);
        EXPECT_EQ(last_status, 400) << c.body;
        EXPECT_EQ(r["detail"], c.detail);
        EXPECT_EQ(get("/api/settings")["asr"]["mode"], "off");
    }
    put("/api/settings/asr", {{"auto_run", "sometimes"}});
    EXPECT_EQ(last_status, 422);
    put("/api/settings/asr", {{"language", 5}});
    EXPECT_EQ(last_status, 422);
}

TEST_F(SettingsApiTest, AsrFieldsChangeOneByOneAndAnEmptyKeyClearsIt) {
    json v = put("/api/settings/asr", {{"mode", "user_key"}, {"api_key", "sk-secret"}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["asr"]["mode"], "user_key");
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
    EXPECT_EQ(stored()["asr"]["language"], "en");
}

TEST_F(SettingsApiTest, ScheduleAcceptsHoursAcrossMidnightAndRefusesOutOfRange) {
    json v = put("/api/settings/schedule", {{"start_hour", 22}, {"end_hour", 7}, {"enabled", true}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["schedule"], (json{{"enabled", true}, {"start_hour", 22}, {"end_hour", 7}}));

    json r = put("/api/settings/schedule", {{"start_hour", -1}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "schedule.start_hour must be int in [0,24], got -1");
    r = put("/api/settings/schedule", {{"end_hour", 25}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "schedule.end_hour must be int in [0,24], got 25");
    EXPECT_EQ(get("/api/settings")["schedule"]["start_hour"], 22);

    v = send("/api/settings/schedule", "");
    EXPECT_EQ(last_status, 200);
    EXPECT_EQ(v["schedule"], (json{{"enabled", true}, {"start_hour", 22}, {"end_hour", 7}}));
    put("/api/settings/schedule", {{"start_hour", "noon"}});
    EXPECT_EQ(last_status, 422);
}

TEST_F(SettingsApiTest, BrowserPathMustExistAndBlanksClearIt) {
    json r = put("/api/settings/browser", {{"browser_path", "  /no/such/chrome  "}});
    EXPECT_EQ(last_status, 400);
    EXPECT_EQ(r["detail"], "路径不存在: /no/such/chrome");
    EXPECT_EQ(get("/api/settings")["browser_path"], "");

    auto exe = srv.roots() / "my chrome";
    std::ofstream(exe) << "#!/bin/sh\n";
    json v = put("/api/settings/browser", {{"browser_path", " " + exe.string() + "\t"}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["browser_path"], exe.string());
    EXPECT_EQ(get("/api/browsers/detect")["current"], exe.string());

    v = put("/api/settings/browser", {{"browser_path", "   "}});
    ASSERT_EQ(last_status, 200) << v;
    EXPECT_EQ(v["browser_path"], "");
    EXPECT_EQ(stored()["browser_path"], "");
    put("/api/settings/browser", {{"browser_path", 12}});
    EXPECT_EQ(last_status, 422);
}

TEST_F(SettingsApiTest, DetectListsTheInstalledChromium) {
    json d = get("/api/browsers/detect");
    ASSERT_EQ(last_status, 200);
    EXPECT_EQ(d["current"], "");
    bool found = false;
    for (const auto& b : d["detected"])
        if (b["path"] == "/usr/bin/chromium") found = b["name"] == "Chromium";
    EXPECT_TRUE(found) << d;
}

}  // namespace
}  // namespace tarnwicket
