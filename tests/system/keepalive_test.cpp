// Keep-awake on Linux with a stand-in systemd-inhibit on PATH, the lid policy from logind.conf files, and
// a system without any mechanism.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/fake_inhibit.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "system/keepalive.h"
#include "system/keepalive_linux.h"

namespace tarnwicket::system {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> BLOCKING_ARGS = {"--what=idle:sleep", "--who=tarnwicket", "--why=Fetch/ASR/transcript tasks running",
                                                "--mode=block", "sleep", "infinity"};

struct LinuxKeepAwake : ::testing::Test {
    testing::FakeSystemdInhibit fake;
    testing::EnvGuard env;
    util::TempDir etc{fs::temp_directory_path(), "tw-logind-"};
    fs::path conf = etc.path() / "logind.conf";
    KeepAwake ka{make_linux_keepalive_backend(conf)};

    LinuxKeepAwake() { env.set("PATH", fake.path_env()); }
    ~LinuxKeepAwake() override { ka.disable(); }

    bool wait_inactive() {
        return tarnwicket::testing::eventually([&] { return !ka.is_active(); });
    }
};

TEST_F(LinuxKeepAwake, EnableTwiceHoldsOneBlockThatDisableEnds) {
    ASSERT_TRUE(ka.enable());
    ASSERT_TRUE(ka.enable());
    EXPECT_TRUE(ka.is_active());
    ASSERT_EQ(fake.blocking_calls(), std::vector<std::vector<std::string>>{BLOCKING_ARGS});
    ASSERT_EQ(fake.live_holders().size(), 1u);
    EXPECT_TRUE(ka.status().sleep_blocked);

    auto e = ka.verify();
    EXPECT_TRUE(e.ok) << e.evidence;
    EXPECT_EQ(e.command, "systemd-inhibit --list");
    EXPECT_NE(e.evidence.find("tarnwicket"), std::string::npos);
    EXPECT_NE(e.evidence.find("1 inhibitors listed."), std::string::npos);

    ka.disable();
    EXPECT_TRUE(fake.live_holders().empty()) << "disable waits for the helper to end";
    EXPECT_FALSE(ka.is_active());
    EXPECT_FALSE(ka.status().sleep_blocked);
    e = ka.verify();
    EXPECT_FALSE(e.ok) << e.evidence;
    EXPECT_NE(e.evidence.find("0 inhibitors listed."), std::string::npos);
    ka.disable();  // off already: nothing to do, nothing fails
}

TEST_F(LinuxKeepAwake, ConcurrentEnablesStartOneHelper) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([this] { EXPECT_TRUE(ka.enable()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake.blocking_calls().size(), 1u);
    EXPECT_EQ(fake.live_holders().size(), 1u);
}

TEST_F(LinuxKeepAwake, AHelperThatDiesTurnsItOffAndTheNextEnableStartsAnother) {
    ASSERT_TRUE(ka.enable());
    auto holders = fake.live_holders();
    ASSERT_EQ(holders.size(), 1u);
    // The helper leads its own process group: the helper and what it runs die together.
    ::kill(-holders[0], SIGKILL);
    ASSERT_TRUE(wait_inactive());
    EXPECT_FALSE(ka.status().sleep_blocked);

    ASSERT_TRUE(ka.enable());
    EXPECT_EQ(fake.blocking_calls().size(), 2u);
    ASSERT_EQ(fake.live_holders().size(), 1u);
    EXPECT_NE(fake.live_holders()[0], holders[0]);
}

TEST_F(LinuxKeepAwake, WithoutTheHelperEnableRefusesAndVerifySaysWhy) {
    util::TempDir empty{fs::temp_directory_path(), "tw-nopath-"};
    env.set("PATH", empty.path().string());
    testing::LogCapture logs;
    EXPECT_FALSE(ka.enable());
    EXPECT_FALSE(ka.is_active());
    EXPECT_TRUE(logs.contains("WARNING systemd-inhibit not found; skipping keepalive (non-systemd Linux?)"));

    auto e = ka.verify();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.command, "");
    EXPECT_EQ(e.evidence.rfind("verify error: ", 0), 0u) << e.evidence;
    EXPECT_TRUE(logs.contains("verify failed"));
}

TEST_F(LinuxKeepAwake, AHelperThatCannotTakeTheBlockIsNoSuccess) {
    // What systemd-inhibit does on a machine without a system bus: a message and an exit at once.
    fake.fail_to_inhibit();
    testing::LogCapture logs;
    EXPECT_FALSE(ka.enable());
    EXPECT_FALSE(ka.is_active());
    EXPECT_TRUE(logs.contains("ERROR linux keepalive enable failed"));
    EXPECT_EQ(fake.blocking_calls().size(), 1u);
}

TEST_F(LinuxKeepAwake, StatusReportsTheLidPolicyOfLogindConf) {
    struct Case {
        const char* conf;  // nullptr: no file
        const char* action;
        bool safe;
    };
    for (const auto& c : {Case{nullptr, "unknown", false}, Case{"[Login]\nHandleLidSwitch=ignore\n", "do_nothing", true},
                          Case{"[Login]\n#HandleLidSwitch=ignore\n", "suspend", false},
                          Case{"[Login]\nHandleLidSwitch=lock\n", "lock", false}}) {
        fs::remove(conf);
        if (c.conf) std::ofstream(conf) << c.conf;
        auto s = ka.status();
        EXPECT_EQ(s.os, "linux");
        EXPECT_TRUE(s.supported);
        EXPECT_EQ(s.lid_action, c.action) << (c.conf ? c.conf : "(no file)");
        EXPECT_EQ(s.lid_safe, c.safe);
        EXPECT_FALSE(s.modern_standby.has_value());
        EXPECT_FALSE(s.external_displays.has_value());
    }
}

TEST(LinuxLidAction, AnUnreadableConfIsUnknown) {
    util::TempDir d{fs::temp_directory_path(), "tw-logind-"};
    fs::create_directories(d.path() / "logind.conf");  // a directory where the file should be
    EXPECT_EQ(linux_lid_action(d.path() / "logind.conf"), "unknown");
}

TEST(UnsupportedKeepAwake, RefusesAndSaysSo) {
    KeepAwake ka(make_unsupported_keepalive_backend("freebsd"));
    testing::LogCapture logs;
    EXPECT_FALSE(ka.enable());
    EXPECT_TRUE(logs.contains("WARNING keepalive: unsupported OS freebsd"));
    ka.disable();
    auto s = ka.status();
    EXPECT_EQ(s.os, "freebsd");
    EXPECT_FALSE(s.supported);
    EXPECT_FALSE(s.sleep_blocked);
    EXPECT_EQ(s.lid_action, "unknown");
    EXPECT_FALSE(s.lid_safe);
    auto e = ka.verify();
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.command, "");
    EXPECT_EQ(e.evidence, "unsupported OS");
}

}  // namespace
}  // namespace tarnwicket::system
