// Reading the power commands' outputs of every system, against outputs recorded from those commands.
#include <gtest/gtest.h>

#include <string>

#include "system/keepalive_parse.h"

namespace tarnwicket::system {
namespace {

// A key that is missing, commented out or without a value yields "suspend", which is logind's own
// default.
TEST(LogindLidAction, ReadsHandleLidSwitchAndSkipsWhatIsNotASetting) {
    struct Case {
        const char* conf;
        const char* action;
    };
    // Only "ignore" is renamed, to "do_nothing"; the other values pass through in lower case, as
    // Lock becomes lock. Blanks around key and value and CRLF endings are dropped. In the last
    // case the key has no equals sign, and the value of the following line must not be taken for
    // its own.
    const Case cases[] = {
        {"[Login]\nHandleLidSwitch=ignore\n", "do_nothing"},
        {"[Login]\n#HandleLidSwitch=ignore\n", "suspend"},
        {"[Login]\n#NAutoVTs=6\n#HandleLidSwitch=suspend\n", "suspend"},
        {"", "suspend"},
        {"[Login]\r\n  HandleLidSwitch = IGNORE \r\n", "do_nothing"},
        {"[Login]\nHandleLidSwitch=hibernate\n", "hibernate"},
        {"[Login]\nHandleLidSwitch = Lock\n", "lock"},
        // Neighbouring keys that only start the same way are other settings.
        {"[Login]\nHandleLidSwitchDocked=ignore\nHandleLidSwitchExternalPower=ignore\n", "suspend"},
        {"[Login]\nHandleLidSwitchExternalPower=ignore\nHandleLidSwitch=poweroff\n", "poweroff"},
        {"[Login]\nHandleLidSwitch\nKillUserProcesses=no\n", "suspend"},
    };
    for (const auto& c : cases) EXPECT_EQ(lid_action_from_logind_conf(c.conf), c.action) << c.conf;
}

// The lid-close setting as `powercfg /Q SCHEME_CURRENT <buttons-and-lid subgroup>` prints it (CRLF lines),
// followed by the power button, whose own current index must not be mistaken for the lid's.
std::string powercfg_query(const std::string& ac_label, const std::string& ac_value, const std::string& lid_guid) {
    // The possible indexes 000 to 003 stand before the current one and must not be read as it. The
    // DC index is fixed at 1, so a parser that took the DC line would answer "sleep" in every case
    // and fail those that expect something else.
    std::string lid = "    Power Setting GUID: " + lid_guid + "  (Lid close action)\r\n"
                      "      GUID Alias: LIDACTION\r\n"
                      "      Possible Setting Index: 000\r\n"
                      "      Possible Setting Friendly Name: Do nothing\r\n"
                      "      Possible Setting Index: 001\r\n"
                      "      Possible Setting Friendly Name: Sleep\r\n"
                      "      Possible Setting Index: 002\r\n"
                      "      Possible Setting Friendly Name: Hibernate\r\n"
                      "      Possible Setting Index: 003\r\n"
                      "      Possible Setting Friendly Name: Shut down\r\n"
                      "    " + ac_label + ": " + ac_value + "\r\n"
                      "    Current DC Power Setting Index: 0x00000001\r\n\r\n";
    // An empty lid_guid leaves out the whole lid block but keeps the power button. Its AC index of
    // 3 would come out as "shutdown" if the parser read on without finding the lid setting.
    return "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
           "  Subgroup GUID: 4f971e89-eebd-4455-a8de-9e59040e7347  (Power buttons and lid)\r\n"
           "    GUID Alias: SUB_BUTTONS\r\n" +
           (lid_guid.empty() ? std::string() : lid) +
           "    Power Setting GUID: 7648efa3-dd9c-4e3e-b566-50f929386280  (Power button action)\r\n"
           "      GUID Alias: PBUTTONACTION\r\n"
           "    Current AC Power Setting Index: 0x00000003\r\n"
           "    Current DC Power Setting Index: 0x00000003\r\n";
}

// Two failures are kept apart: "no_lid" when the lid setting's GUID is absent, "unknown" when the
// setting is there but its index is missing or outside 0 to 3.
TEST(PowercfgLidAction, MapsTheCurrentAcIndexOfTheLidSetting) {
    const std::string lid = "5ca83367-6e45-459f-a27b-476b1d01c936";
    const std::string en = "Current AC Power Setting Index";
    struct Case {
        std::string output;
        const char* action;
    };
    // The index is read as a whole hexadecimal number, padded or not: 0x3 is 3 and gives
    // "shutdown", while 0x00000011 is 17 and gives "unknown". Reading just its last digit would
    // give 1, "sleep". The setting is found by its GUID because the labels are translated on
    // localized systems.
    const Case cases[] = {
        {powercfg_query(en, "0x00000001", lid), "sleep"},
        {powercfg_query(en, "0x00000000", lid), "do_nothing"},
        {powercfg_query(en, "0x00000002", lid), "hibernate"},
        {powercfg_query(en, "0x3", lid), "shutdown"},
        {powercfg_query(en, "0x00000004", lid), "unknown"},
        {powercfg_query(en, "0x00000011", lid), "unknown"},
        // The identifier may be printed in capitals; the label in another case.
        {powercfg_query("CURRENT AC POWER SETTING INDEX", "0x00000001", "5CA83367-6E45-459F-A27B-476B1D01C936"), "sleep"},
        {powercfg_query("当前交流电源设置索引", "0x00000000", lid), "do_nothing"},
        // Desktops list the subgroup without the lid setting.
        {powercfg_query(en, "0x00000001", ""), "no_lid"},
        {"", "no_lid"},
    };
    for (const auto& c : cases) EXPECT_EQ(lid_action_from_powercfg_query(c.output), c.action) << c.output;
}

TEST(PowercfgLidAction, LooksOnlyIntoTheStretchRightAfterTheLidSetting) {
    // The lid setting without a current index of its own, and the power button's index far behind it.
    std::string out = "    Power Setting GUID: 5ca83367-6e45-459f-a27b-476b1d01c936  (Lid close action)\r\n" +
                      std::string(1300, ' ') + "\r\n    Current AC Power Setting Index: 0x00000001\r\n";
    // The 1300 blanks put the index beyond the stretch that is searched. Without that limit the 1
    // would be read as "sleep", although it belongs to another setting.
    EXPECT_EQ(lid_action_from_powercfg_query(out), "unknown");
}

TEST(PowercfgModernStandby, IsS0AmongTheAvailableStates) {
    struct Case {
        const char* output;
        bool s0;
    };
    // S0 can be named in either half of the output, so finding it somewhere is not enough: in the
    // second and fourth cases it stands only among the unavailable states and the answer is false.
    // The Chinese cases show that the split between the halves cannot rest on the English heading
    // alone. Empty output counts as no modern standby.
    const Case cases[] = {
        {"The following sleep states are available on this system:\r\n"
         "    Standby (S0 Low Power Idle) Network Connected\r\n    Hibernate\r\n\r\n"
         "The following sleep states are not available on this system:\r\n"
         "    Standby (S1)\r\n        The system firmware does not support this standby state.\r\n"
         "    Standby (S3)\r\n        This standby state is disabled when S0 low power idle is supported.\r\n",
         true},
        {"The following sleep states are available on this system:\r\n"
         "    Standby (S3)\r\n    Hibernate\r\n    Hybrid Sleep\r\n\r\n"
         "The following sleep states are not available on this system:\r\n"
         "    Standby (S1)\r\n    Standby (S0 Low Power Idle)\r\n"
         "        The system firmware does not support this standby state.\r\n",
         false},
        {"此系统上有以下睡眠状态:\r\n    待机 (S0 低电量待机) 已连接网络\r\n    休眠\r\n\r\n"
         "此系统上没有以下睡眠状态:\r\n    待机 (S1)\r\n",
         true},
        {"此系统上有以下睡眠状态:\r\n    待机 (S3)\r\n    休眠\r\n\r\n"
         "此系统上没有以下睡眠状态:\r\n    待机 (S0 低电量待机)\r\n        系统固件不支持此待机状态。\r\n",
         false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(modern_standby_from_powercfg_available(c.output), c.s0) << c.output;
}

TEST(PowercfgRequests, ASystemOrAwaymodeRequesterBlocksSleep) {
    // Fills the three sections under test; the remaining ones are fixed at None. so that they
    // cannot decide a result.
    auto listing = [](const std::string& display, const std::string& system, const std::string& awaymode) {
        return "DISPLAY:\r\n" + display + "\r\n\r\nSYSTEM:\r\n" + system + "\r\n\r\nAWAYMODE:\r\n" + awaymode +
               "\r\n\r\nEXECUTION:\r\nNone.\r\n\r\nPERFBOOT:\r\nNone.\r\n\r\nACTIVELOCKSCREEN:\r\nNone.\r\n";
    };
    // A requester takes two lines, the process and then the reason it gave.
    const std::string ours = "[PROCESS] \\Device\\HarddiskVolume3\\Program Files\\tarnwicket\\tarnwicket.exe\r\ntarnwicket";
    struct Case {
        std::string output;
        bool blocked;
    };
    // Any requester under SYSTEM or AWAYMODE counts, not just this program, as the audio driver
    // shows. An empty section and the Chinese word for none, with or without its full stop, mean
    // that nobody is asking. The last case has bare LF line ends and stops after AWAYMODE.
    const Case cases[] = {
        {listing("None.", "None.", ours), true},
        {listing("None.", ours, "None."), true},
        {listing("None.", "[DRIVER] Realtek High Definition Audio (HDAUDIO\\FUNC_01)\r\nAn audio stream is in use.", "None."), true},
        {listing("None.", "None.", "None."), false},
        // A screen kept on is no sleep block.
        {listing(ours, "None.", "None."), false},
        {listing("无。", "无。", "无"), false},
        {"SYSTEM:\nNone\n\nAWAYMODE:\n\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(powercfg_requests_block_sleep(c.output), c.blocked) << c.output;
}

TEST(WindowsEvidence, ReadableListingIsTheEvidence) {
    const std::string out = "\r\nDISPLAY:\r\nNone.\r\n\r\nSYSTEM:\r\nNone.\r\n\r\nAWAYMODE:\r\n[PROCESS] C:\\tw\\tarnwicket.exe\r\n\r\n";
    bool asked = false;
    // The second argument says this process holds no lock, yet the result is ok: a readable
    // listing decides by itself. The callback records whether it was called.
    auto e = windows_evidence(out, false, [&] { asked = true; return 1; }, "tarnwicket.exe");
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.command, "powercfg /requests");
    // Blank lines are trimmed at both ends only; the CRLF line ends inside stay as the command
    // printed them.
    EXPECT_EQ(e.evidence, "DISPLAY:\r\nNone.\r\n\r\nSYSTEM:\r\nNone.\r\n\r\nAWAYMODE:\r\n[PROCESS] C:\\tw\\tarnwicket.exe");
    EXPECT_FALSE(asked) << "the power source is read only when the listing is refused";
}

TEST(WindowsEvidence, WithoutRightsItTellsOurOwnStateAndHowToLook) {
    struct Case {
        const char* output;
        bool active;
        int line_status;
        const char* held;
        const char* power;
    };
    // A refusal is recognised by its wording, in English with either case of "administrator" or in
    // Chinese, where the third text speaks of denied access and not of an administrator. Line
    // status 1 is mains power and 0 is battery; other values, here 255 and -1, are reported as
    // unknown.
    const Case cases[] = {
        {"This command requires administrator privileges and must be executed from an elevated command prompt.\r\n", true, 1,
         "是", "接通交流电"},
        {"此命令需要管理员权限，必须从提升的命令提示符运行。\r\n", false, 0, "否", "电池"},
        {"拒绝访问。\r\n", true, 255, "是", "未知"},
        {"An Administrator must run this.", false, -1, "否", "未知"},
    };
    for (const auto& c : cases) {
        auto e = windows_evidence(c.output, c.active, [&] { return c.line_status; }, "tarnwicket.exe");
        // With no listing to judge by, ok simply repeats whether this process holds its own lock.
        EXPECT_EQ(e.ok, c.active) << c.output;
        EXPECT_EQ(e.command, "powercfg /requests (需 admin)");
        // The text is compared in full, so a change of wording has to be made here too. Only the
        // lock state and the power source vary between the cases.
        EXPECT_EQ(e.evidence, std::string("powercfg /requests 需要管理员权限（系统报的'需要管理员'就是这个原因）。\n"
                                          "--- 当前进程级状态（非管理员可查的间接证据）---\n"
                                          "tarnwicket 持有 ES_SYSTEM_REQUIRED 锁：") +
                                  c.held + "\n当前电源：" + c.power +
                                  "\n\n"
                                  "--- 想看完整 OS 级证据，请在管理员 PowerShell 跑 ---\n"
                                  "powercfg /requests\n\n"
                                  "（输出中 SYSTEM 或 AWAYMODE 区段下能看到 [PROCESS] tarnwicket.exe tarnwicket 就证明真的生效）")
            << c.output;
    }
}

TEST(MacosEvidence, AnIdleOrSystemSleepAssertionCounts) {
    const std::string held =
        "Assertion status system-wide:\n   BackgroundTask                 0\n   PreventUserIdleSystemSleep     1\n"
        "   PreventSystemSleep             1\nListed by owning process:\n"
        "   pid 4242(caffeinate): [0x0000b8a90001a2c1] 00:10:02 PreventUserIdleSystemSleep named: \"caffeinate command-line tool\"\n";
    auto e = macos_evidence(held);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.command, "pmset -g assertions");
    // The evidence is the command's output less its final newline.
    EXPECT_EQ(e.evidence, held.substr(0, held.size() - 1));
    // A listing without either sleep assertion is no evidence, even though the command itself
    // worked.
    EXPECT_FALSE(macos_evidence("Assertion status system-wide:\n   BackgroundTask                 0\n").ok);
}

TEST(LinuxEvidence, OurInhibitorInTheListing) {
    // In the inhibitor's row the program's name stands under WHO, while COMM shows
    // systemd-inhibit, the process that holds the lock.
    const std::string listed =
        "WHO            UID  USER PID  COMM            WHAT       WHY                               MODE\n"
        "tarnwicket     1000 ann  4711 systemd-inhibit idle:sleep Fetch/ASR/transcript tasks running block\n\n"
        "1 inhibitors listed.\n";
    auto e = linux_evidence(listed);
    EXPECT_TRUE(e.ok);
    EXPECT_EQ(e.command, "systemd-inhibit --list");
    // The header and the closing count are printed even when nothing is held, so non-empty output
    // alone proves nothing.
    EXPECT_FALSE(linux_evidence("WHO UID USER PID COMM WHAT WHY MODE\n\n0 inhibitors listed.\n").ok);
}

TEST(EvidenceText, TrimmedAndCutAtTwoThousandCharactersNotBytes) {
    EXPECT_EQ(evidence_text("  \r\nabc\r\n\n"), "abc");
    // The character takes three bytes in UTF-8, so the input is 7500 bytes and the cut must leave
    // 6000. Cutting at 2000 bytes would keep 666 characters and two bytes of the next, which is
    // invalid UTF-8.
    std::string chinese;
    for (int i = 0; i < 2500; ++i) chinese += "睡";
    const std::string cut = evidence_text(chinese);
    EXPECT_EQ(cut.size(), 2000 * std::string("睡").size());
    // Shows that the beginning is kept and the tail dropped.
    EXPECT_EQ(cut, chinese.substr(0, cut.size()));
}

TEST(ExternalDisplays, CountsDisplaysThatAreNotBuiltIn) {
    struct Case {
        const char* json;
        int n;
    };
    // A display counts as external unless it is marked spdisplays_yes; a missing or empty mark
    // counts too. In the first case the Color LCD is left out and the other two make 2. Displays
    // are added up over the graphics cards, and a card without a display list adds nothing, so the
    // third case gives 1.
    const Case cases[] = {
        {R"({"SPDisplaysDataType":[{"sppci_model":"Apple M1","spdisplays_ndrvs":[
            {"_name":"Color LCD","spdisplays_builtin":"spdisplays_yes"},
            {"_name":"DELL U2720Q"},
            {"_name":"LG HDR 4K","spdisplays_builtin":""}]}]})",
         2},
        {R"({"SPDisplaysDataType":[{"sppci_model":"Apple M1","spdisplays_ndrvs":[
            {"_name":"Color LCD","spdisplays_builtin":"spdisplays_yes"}]}]})",
         0},
        {R"({"SPDisplaysDataType":[{"sppci_model":"Intel"},{"sppci_model":"AMD","spdisplays_ndrvs":[{"_name":"A"}]}]})", 1},
        {R"({})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(count_external_displays(c.json), c.n) << c.json;
    // Truncated JSON throws instead of returning 0, so a caller can tell an unreadable answer from
    // having no external display, and has to be ready for the exception.
    EXPECT_THROW(count_external_displays("{\"SPDisplaysDataType\": ["), std::exception);
}

}  // namespace
}  // namespace tarnwicket::system
