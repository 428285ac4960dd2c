/*
 * Checks how the environment decides the program's directories, database path, numeric settings
 * and download switches. The fixture clears the variables concerned and points HOME at a temporary
 * directory, so each test sets just what it needs and then asks the shell functions again. Path
 * tests compare the returned roots, while the numeric tests expect load_config() to throw an error
 * that names the variable. The remaining tests cover .env loading, the exit of the real
 * executables on a bad port, and a switch that keeps the first value it reads.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/config.h"
#include "support/test_env.h"
#include "util/errors.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;

// The guard is declared after the temporary home, so it is destroyed first, while the directory
// still exists.
class ConfigRoots : public ::testing::Test {
protected:
    void SetUp() override {
        // Any of these could be set in the developer's shell and would change the paths or numbers
        // the tests expect.
        for (const char* v : {"TARNWICKET_DATA_DIR", "TARNWICKET_CONFIG_DIR", "TARNWICKET_CACHE_DIR", "TARNWICKET_TEMP_DIR",
                              "TARNWICKET_CHROME_CACHE_DIR", "TARNWICKET_LOG_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                              "XDG_CACHE_HOME", "DATABASE_URL", "PORT", "FETCH_PAGE_SIZE", "FETCH_INTERVAL_SECONDS", "HOST"})
            env.unset(v);
        env.set("HOME", home.path().string());
        
    }
    void TearDown() override {  }
    util::TempDir home{"/tmp", "tw-home-"};
    EnvGuard env;
};

TEST_F(ConfigRoots, LinuxDefaultsFollowTheXdgLayout) {
    fs::path h = home.path();
    EXPECT_EQ(shell::data_root(), h / ".local/share/tarnwicket");
    EXPECT_EQ(shell::config_root(), h / ".config/tarnwicket");
    EXPECT_EQ(shell::cache_root(), h / ".cache/tarnwicket");
    EXPECT_EQ(shell::temp_root(), h / ".cache/tarnwicket/tmp");
    EXPECT_EQ(shell::chrome_disk_cache_root(), h / ".cache/tarnwicket/chrome-cache");
    EXPECT_EQ(shell::log_root(), h / ".config/tarnwicket/logs");
    // The database path is expected with symbolic links in the home directory resolved. Only the
    // home part goes through canonical(), which fails on a path that does not exist.
    EXPECT_EQ(shell::load_config().DB_FILE, fs::canonical(h) / ".local/share/tarnwicket/tarnwicket.db");
    // The test does not create this directory itself, so it has to come from the calls above.
    EXPECT_TRUE(fs::is_directory(h / ".cache/tarnwicket/tmp"));
}

TEST_F(ConfigRoots, MovingTheCacheMovesTempAndBrowserCacheUnlessMovedSeparately) {
    fs::path d = home.path() / "elsewhere";
    // This override names the root itself: no "tarnwicket" directory is added below it, so temp is
    // elsewhere/tmp.
    env.set("TARNWICKET_CACHE_DIR", d.string());
    EXPECT_EQ(shell::temp_root(), d / "tmp");
    EXPECT_EQ(shell::chrome_disk_cache_root(), d / "chrome-cache");
    // The separate temp override wins over the cache root but leaves the browser cache where the
    // cache root put it.
    env.set("TARNWICKET_TEMP_DIR", (home.path() / "t").string());
    EXPECT_EQ(shell::temp_root(), home.path() / "t");
    EXPECT_EQ(shell::chrome_disk_cache_root(), d / "chrome-cache");
}

TEST_F(ConfigRoots, EmptyOverrideBehavesAsUnsetAndValuesAreTakenLiterally) {
    env.set("TARNWICKET_DATA_DIR", "");
    EXPECT_EQ(shell::data_root(), home.path() / ".local/share/tarnwicket");
    env.set("XDG_CONFIG_HOME", (home.path() / "xdg").string());
    // An XDG variable names a shared base, so "tarnwicket" is appended, unlike with the program's
    // own directory variables.
    EXPECT_EQ(shell::config_root(), home.path() / "xdg/tarnwicket");
}

TEST_F(ConfigRoots, RelativeDatabaseUrlIsTakenFromTheWorkingDirectory) {
    fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the check and
    // before the temporary home is removed.
    fs::current_path(home.path());
    // What follows the three slashes is the path, here the relative "sub/my.db"; an absolute path
    // would need a fourth slash.
    env.set("DATABASE_URL", "sqlite:///sub/my.db");
    auto file = shell::load_config().DB_FILE;
    fs::current_path(old);
    EXPECT_EQ(file, fs::canonical(home.path()) / "sub/my.db");
}

TEST_F(ConfigRoots, MalformedWholeNumbersAreConfigurationErrors) {
    struct Case {
        const char* var;
        const char* value;
        bool ok;
    };
    // Blanks around a number are accepted, but a fraction or an empty value is not. An empty
    // number is thus an error, while an empty directory override counts as unset.
    for (const Case& c : {Case{"PORT", "abc", false}, Case{"PORT", " 8080 ", true}, Case{"FETCH_PAGE_SIZE", "1.5", false},
                          Case{"FETCH_INTERVAL_SECONDS", "", false}, Case{"FETCH_INTERVAL_SECONDS", "60", true}}) {
        // Each case has its own guard, ending with the iteration: FETCH_PAGE_SIZE=1.5 must be gone
        // again before the last case can load.
        EnvGuard g;
        g.set(c.var, c.value);
        
        if (c.ok) {
            EXPECT_NO_THROW(shell::load_config()) << c.var << "=" << c.value;
        } else {
            try {
                shell::load_config();
                ADD_FAILURE() << c.var << "=" << c.value << " was accepted";
            } catch (const ConfigError& e) {
                EXPECT_NE(std::string(e.what()).find(c.var), std::string::npos) << e.what();
            }
        }
    }
}

TEST(DotEnv, EnvironmentWinsAndQuotesAndCommentsAreHandled) {
    util::TempDir d("/tmp", "tw-env-");
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is loaded.
    std::ofstream(d.path() / ".env") << "# comment\nTW_T_A=from_file\nexport TW_T_B=\"quoted value\"\nTW_T_C=x # note\n"
                                        "not a line\nTW_T_D='single'\n";
    EnvGuard g;
    g.set("TW_T_A", "from_env");
    g.unset("TW_T_B");
    g.unset("TW_T_C");
    g.unset("TW_T_D");
    // The count covers variables actually set: B, C and D. A already has a value, and the line
    // without an equals sign is passed over.
    EXPECT_EQ(shell::load_dotenv(d.path() / ".env"), 3);
    EXPECT_STREQ(std::getenv("TW_T_A"), "from_env");
    EXPECT_STREQ(std::getenv("TW_T_B"), "quoted value");
    EXPECT_STREQ(std::getenv("TW_T_C"), "x");
    EXPECT_STREQ(std::getenv("TW_T_D"), "single");
}

// The server reads .env beside the installed program; a malformed port there stops it with a message.
TEST(ServerStartup, MalformedPortStopsStartupNamingTheVariable) {
    util::TempDir d("/tmp", "tw-port-");
    util::RunOptions o;
    // A server that accepted the port would keep running; the limit makes that show up as
    // timed_out.
    o.timeout = std::chrono::seconds(20);
    o.extra_env = {{"PORT", "abc"}, {"TARNWICKET_DATA_DIR", (d.path() / "data").string()},
                   {"TARNWICKET_CONFIG_DIR", (d.path() / "cfg").string()},
                   {"TARNWICKET_CACHE_DIR", (d.path() / "cache").string()}};
    for (const char* exe : {"tarnwicket-server", "tarnwicket"}) {
        auto r = util::run_process({(testing::bin_dir() / exe).string()}, o);
        EXPECT_FALSE(r.timed_out) << exe;
        EXPECT_NE(r.exit_code, 0) << exe;
        EXPECT_NE(r.err.find("PORT"), std::string::npos) << exe << ": " << r.err;
    }
}

// A download switch reads its variable once, on the first question a test's setting does not answer.
TEST(DownloadSwitch, TheVariableIsReadOnceAndATestsSettingWinsUntilCleared) {
    EnvGuard env;
    env.set("TW_TEST_DOWNLOADS", " True ");
    shell::DownloadSwitch forced_first("TW_TEST_DOWNLOADS");
    forced_first.set_for_tests(false);
    EXPECT_FALSE(forced_first.on());
    env.set("TW_TEST_DOWNLOADS", "yes");  // not read yet: the value at the first unforced question counts
    forced_first.set_for_tests(std::nullopt);
    // "yes" does not count as on, whereas "TRUE" does below.
    EXPECT_FALSE(forced_first.on());

    env.set("TW_TEST_DOWNLOADS", "TRUE");
    shell::DownloadSwitch from_env("TW_TEST_DOWNLOADS");
    EXPECT_TRUE(from_env.on());
    env.set("TW_TEST_DOWNLOADS", "false");  // read once per process
    // The switch keeps the true it read above, although the variable now says false.
    EXPECT_TRUE(from_env.on());
    from_env.set_for_tests(false);
    EXPECT_FALSE(from_env.on());
    from_env.set_for_tests(true);
    EXPECT_TRUE(from_env.on());
    // Clearing the test setting goes back to the value read earlier, without another look at the
    // variable.
    from_env.set_for_tests(std::nullopt);
    EXPECT_TRUE(from_env.on());

    env.unset("TW_TEST_DOWNLOADS");
    // A new object has no remembered value, so it sees the unset variable and is off.
    EXPECT_FALSE(shell::DownloadSwitch("TW_TEST_DOWNLOADS").on());
}

}  // namespace
}  // namespace tarnwicket
