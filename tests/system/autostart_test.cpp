// Start at login on Linux through the XDG autostart entry in a private config home, and the entry,
// launch-agent and Run-value texts every system writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/test_env.h"
#include "system/autostart.h"

namespace tarnwicket::system::autostart {
namespace {

namespace fs = std::filesystem;

// Every test gets a fresh temporary home, and both variables point into it, so enable() and
// disable() work on files there and not in the real config directory of whoever runs the tests.
// The members are built in declaration order: entry is derived from home and has to stay below it.
struct LinuxAutostart : ::testing::Test {
    util::TempDir home{fs::temp_directory_path(), "tw-home-"};
    testing::EnvGuard env;
    fs::path entry = home.path() / "xdg" / "autostart" / "tarnwicket.desktop";

    // The xdg directory is named here but not created, so enable() has to make the missing parent
    // directories itself.
    LinuxAutostart() {
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / "xdg").string());
    }
};

// Permission bits together with setuid, setgid and sticky. A path that cannot be read gives 0, so
// a missing file fails a comparison with 0644 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(LinuxAutostart, EnableWritesOneEntryNamingTheLauncherAndDisableRemovesIt) {
    const std::string exe = launcher_path().string();
    // The desktop session starts the entry from a working directory of its own, where a relative
    // path would not lead to the launcher.
    ASSERT_TRUE(launcher_path().is_absolute());
    EXPECT_FALSE(is_enabled());

    // The second round meets the entry written by the first, and must succeed with the same
    // message.
    for (int i = 0; i < 2; ++i) {
        auto o = enable();
        ASSERT_TRUE(o.ok) << o.message;
        EXPECT_EQ(o.message, "已写入 XDG autostart: " + entry.string());
    }
    EXPECT_TRUE(is_enabled());
    // Counts everything in the directory, so a duplicate entry or a leftover temporary file would
    // make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(mode_of(entry), 0644u);
    // The path of a build tree has no blanks; quoting is checked below.
    EXPECT_EQ(util::read_file(entry).value_or(""),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=tarnwicket\n"
              "Comment=本地客户端 — 抓取短视频并推送到 SaaS\n"
              "Exec=" + exe + "\n"
              "X-GNOME-Autostart-enabled=true\n"
              "NoDisplay=false\n"
              "Terminal=false\n");

    auto s = status();
    EXPECT_EQ(s.platform, "linux");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.executable, exe);

    // The second round finds nothing to remove and still reports success: disabling is idempotent.
    for (int i = 0; i < 2; ++i) {
        auto o = disable();
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.message, "已移除 XDG autostart");
    }
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(status().enabled);
}

TEST_F(LinuxAutostart, AnEntryWithLooseRightsIsRewrittenWith0644) {
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\nExec=/old/path\n";
    // Set explicitly because the umask may have narrowed the mode at creation. Opening an existing
    // file for writing keeps its mode, so enable() has to do more than overwrite the text to reach
    // 0644.
    fs::permissions(entry, fs::perms(0666), fs::perm_options::replace);
    ASSERT_TRUE(enable().ok);
    EXPECT_EQ(mode_of(entry), 0644u);
    EXPECT_EQ(util::read_file(entry)->find("/old/path"), std::string::npos);
}

TEST_F(LinuxAutostart, WithoutXdgConfigHomeTheEntryGoesUnderDotConfig) {
    // The XDG base directory rules take an empty value as unset and ignore a relative one, so both
    // must fall back to .config under HOME.
    for (const char* value : {"", "relative/dir"}) {
        env.set("XDG_CONFIG_HOME", value);
        const fs::path under_home = home.path() / ".config" / "autostart" / "tarnwicket.desktop";
        EXPECT_EQ(xdg_autostart_entry(), under_home) << value;
        ASSERT_TRUE(enable().ok);
        EXPECT_TRUE(fs::exists(under_home));
        // Removing the entry in each round keeps the next value from passing on a file the
        // previous one left behind.
        ASSERT_TRUE(disable().ok);
        EXPECT_FALSE(fs::exists(under_home));
    }
    env.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(xdg_autostart_entry(), home.path() / ".config" / "autostart" / "tarnwicket.desktop");
}

TEST_F(LinuxAutostart, AFailedWriteIsReportedNotRaised) {
    // A file where the autostart directory should be.
    fs::create_directories(home.path() / "xdg");
    // The temporary stream closes at the end of the statement, so the plain file is in place
    // before enable() runs. It stops the directory from being created even for root, whom
    // permission bits would not hold back.
    std::ofstream(home.path() / "xdg" / "autostart") << "not a directory";
    auto o = enable();
    EXPECT_FALSE(o.ok);
    // rfind from position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(o.message.rfind("写 autostart 失败：", 0), 0u) << o.message;
    EXPECT_FALSE(is_enabled());
    EXPECT_TRUE(disable().ok) << "no entry there: nothing to remove";
}

TEST(AutostartCommand, PathsWithBlanksAreQuotedAsEachMechanismRequires) {
    struct Case {
        std::string exe;
        std::string command;  // status
        std::string exec;     // Exec= of the desktop entry
    };
    // The literals add a C++ level of escaping: four backslashes in the source are two in the
    // file. For the dollar sign, quoting gives \$ and the string rule then makes it \\$. The
    // status command only gains outer quotes, and a percent sign is doubled even where no quotes
    // are needed.
    const Case cases[] = {
        {"/opt/tarnwicket/bin/tarnwicket", "/opt/tarnwicket/bin/tarnwicket", "/opt/tarnwicket/bin/tarnwicket"},
        {"/home/ann/My Apps/tarnwicket", "\"/home/ann/My Apps/tarnwicket\"", "\"/home/ann/My Apps/tarnwicket\""},
        // Inside quotes " ` $ \ are escaped, and a desktop-entry string doubles every backslash again.
        {"/home/ann/$dir \"x\"/tarnwicket", "\"/home/ann/$dir \"x\"/tarnwicket\"", "\"/home/ann/\\\\$dir \\\\\"x\\\\\"/tarnwicket\""},
        // A percent sign would be read as a field code.
        {"/home/ann/100%/tarnwicket", "/home/ann/100%/tarnwicket", "/home/ann/100%%/tarnwicket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launch_command(c.exe), c.command) << c.exe;
        EXPECT_EQ(desktop_exec_value(c.exe), c.exec) << c.exe;
        // The newlines on both sides pin the whole line, so text after the expected value would
        // fail too.
        EXPECT_NE(desktop_entry(c.exe).find("\nExec=" + c.exec + "\n"), std::string::npos) << c.exe;
    }
    // The Run value is quoted whether or not the path has blanks, as the second path shows.
    EXPECT_EQ(run_value("C:\\Program Files\\tarnwicket\\tarnwicket.exe"), "\"C:\\Program Files\\tarnwicket\\tarnwicket.exe\"");
    EXPECT_EQ(run_value("C:\\tw\\tarnwicket.exe"), "\"C:\\tw\\tarnwicket.exe\"");
}

TEST(AutostartCommand, LaunchAgentListsTheLauncherAsItsOneArgument) {
    // The blank needs no quotes because each string of the array is one argument, but the
    // ampersand must be escaped for XML.
    EXPECT_EQ(launch_agent_plist("/Applications/Tarn & Co/tarnwicket"),
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n<dict>\n"
                          "\t<key>Label</key>\n\t<string>") +
                  APP_ID +
                  "</string>\n"
                  "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>/Applications/Tarn &amp; Co/tarnwicket</string>\n\t</array>\n"
                  "\t<key>RunAtLoad</key>\n\t<true/>\n"
                  "\t<key>KeepAlive</key>\n\t<false/>\n"
                  "</dict>\n</plist>\n");
}

TEST(AutostartCommand, OtherSystemsAreRefusedByName) {
    auto o = unsupported("FreeBSD");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "不支持的平台：FreeBSD");
}

}  // namespace
}  // namespace tarnwicket::system::autostart
