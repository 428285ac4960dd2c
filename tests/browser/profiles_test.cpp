// Profile, download and disk-cache directories with their overrides, the off-screen switch, and the
// one-time carry-over of a brackfen profile.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "browser/profiles.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::browser {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::LogCapture;
using testing::ScratchRoots;

// Creates the parent directories first, since ofstream does not. An existing file is overwritten,
// and the temporary stream closes at the end of the statement, so the content can be read back at
// once.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

class ProfilesTest : public ::testing::Test {
protected:
    ScratchRoots roots;
    EnvGuard env;
    void SetUp() override {
        // Values inherited from the environment the tests run in would redirect the paths or flip
        // the switch, so each test starts without them.
        for (const char* v : {"BILIBILI_PROFILE_DIR", "WEIBO_PROFILE_DIR", "BRACKFEN_PATH", "TARNWICKET_OFFSCREEN_BROWSER"})
            env.unset(v);
    }
};

TEST_F(ProfilesTest, PlatformOverrideIsUsedAsItStandsAndTouchesNoRoot) {
    const fs::path root = roots.dir() / "never-made-root";
    env.set("TARNWICKET_PROFILES_DIR", root.string());
    const fs::path mine = roots.dir() / "elsewhere" / "bili-profile";
    env.set("BILIBILI_PROFILE_DIR", mine.string());

    // The platform override is the complete path: nothing like "bilibili" is appended, whereas a
    // root override gets the platform's name added.
    EXPECT_EQ(profile_dir("bilibili"), mine);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_FALSE(fs::exists(root));
    // Other platforms still use the root, which is created then, but not their own directory.
    EXPECT_EQ(profile_dir("douyin"), root / "douyin");
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_FALSE(fs::exists(root / "douyin"));
}

TEST_F(ProfilesTest, RootOverridesAndDefaults) {
    // An absent value means the variable is unset, an empty string that it is set to nothing; the
    // rows need both, because an empty value must behave like an unset one.
    struct Case {
        const char* what;
        std::optional<std::string> profiles_dir;
        std::optional<std::string> data_dir;
        std::optional<std::string> platform_dir;
        std::string expected;  // relative to the scratch directory
    };
    const std::vector<Case> cases = {
        {"profiles dir wins over data dir", "P", "D", std::nullopt, "P/kuaishou"},
        {"data dir", std::nullopt, "D", std::nullopt, "D/profiles/kuaishou"},
        {"empty profiles dir counts as unset", "", "D", std::nullopt, "D/profiles/kuaishou"},
        {"neither: the per-user data directory", std::nullopt, std::nullopt, std::nullopt,
         "xdg/tarnwicket/profiles/kuaishou"},
        {"empty platform override counts as unset", "P", "D", "", "P/kuaishou"},
    };
    const fs::path base = roots.dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvGuard g;
        // Set for every row, so that the row with neither override resolves inside the scratch
        // directory and not in the real per-user data directory.
        g.set("XDG_DATA_HOME", (base / "xdg").string());
        // The empty string is passed on as it is. Joined to the base it would become the base path
        // itself, and the row would no longer test an empty value.
        if (c.profiles_dir) g.set("TARNWICKET_PROFILES_DIR", c.profiles_dir->empty() ? "" : (base / *c.profiles_dir).string());
        else g.unset("TARNWICKET_PROFILES_DIR");
        if (c.data_dir) g.set("TARNWICKET_DATA_DIR", (base / *c.data_dir).string());
        else g.unset("TARNWICKET_DATA_DIR");
        if (c.platform_dir) g.set("KUAISHOU_PROFILE_DIR", *c.platform_dir);
        else g.unset("KUAISHOU_PROFILE_DIR");
        EXPECT_EQ(profile_dir("kuaishou"), base / c.expected);
        // Only the root that holds the profiles must exist after the call. For the first row that
        // is P, while P/kuaishou need not be there.
        EXPECT_TRUE(fs::is_directory((base / c.expected).parent_path()));
    }
}

TEST_F(ProfilesTest, DownloadAndDiskCacheDirectoriesAreCreatedPerPlatform) {
    const fs::path dl = media_download_dir("douyin");
    EXPECT_EQ(dl, roots.dir() / "cache" / "downloads" / "douyin");
    // Unlike profile_dir, these two functions create the platform's own directory and not just the
    // one above it.
    EXPECT_TRUE(fs::is_directory(dl));
    const fs::path cache = disk_cache_dir("weibo");
    EXPECT_EQ(cache, roots.dir() / "cache" / "chrome-cache" / "weibo");
    EXPECT_TRUE(fs::is_directory(cache));
}

TEST_F(ProfilesTest, OffscreenSwitch) {
    // The off words are 0, off, false and no, in any case and with surrounding blanks ignored, so
    // "\tfalse\n" is off. Other values leave the switch on, including the empty string and the
    // near miss "offf".
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, true}, {"1", true},      {"", true},     {"yes", true},  {"true", true},
        {"offf", true},       {"0", false},     {" OFF ", false}, {"off", false}, {"False", false},
        {"NO", false},        {"\tfalse\n", false},
    };
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(value.value_or("<unset>"));
        EnvGuard g;
        if (value) g.set("TARNWICKET_OFFSCREEN_BROWSER", *value);
        else g.unset("TARNWICKET_OFFSCREEN_BROWSER");
        EXPECT_EQ(offscreen_browser_enabled(), on);
    }
}

class MigrationTest : public ProfilesTest {
protected:
    fs::path brackfen;
    fs::path source;
    void SetUp() override {
        // Must come first: the base SetUp unsets BRACKFEN_PATH and would otherwise wipe the value
        // set below.
        ProfilesTest::SetUp();
        brackfen = roots.dir() / "old" / "brackfen";
        // Only a path so far. Nothing is created on disk here, so a test can begin without any
        // source.
        source = brackfen / "profiles" / "weibo";
        env.set("BRACKFEN_PATH", brackfen.string());
    }
    // Each entry covers something a copy could lose: nested files, names with spaces, an empty
    // directory, file permissions and modification times.
    void make_source_tree() {
        write(source / "Local State", "{\"a\":1}");
        write(source / "Default" / "Network" / "Cookies", "cookie-db");
        write(source / "Default" / "Preferences", "{}");
        fs::create_directories(source / "Default" / "Empty Dir");
        // Replaces the whole mode, so bits the umask left for group or others are gone and a copy
        // made with default permissions would differ.
        fs::permissions(source / "Default" / "Network" / "Cookies", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        // A month back, so a copy stamped with the present time is told apart. It follows the
        // write of that file, which would reset the time.
        fs::last_write_time(source / "Local State", fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    }
};

TEST_F(MigrationTest, CopiesTheWholeTreeOnceIntoAnEmptyProfile) {
    make_source_tree();
    const fs::path target = profile_dir("weibo");
    fs::create_directories(target);  // exists but empty: still migrated
    LogCapture logs;

    ASSERT_TRUE(try_migrate_from_brackfen("weibo"));
    EXPECT_EQ(util::read_file(target / "Local State"), "{\"a\":1}");
    EXPECT_EQ(util::read_file(target / "Default" / "Network" / "Cookies"), "cookie-db");
    EXPECT_TRUE(fs::is_directory(target / "Default" / "Empty Dir"));
    EXPECT_EQ(fs::status(target / "Default" / "Network" / "Cookies").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Compared with the time the source really has on disk, so any rounding by the file system
    // does not matter.
    EXPECT_EQ(fs::last_write_time(target / "Local State"), fs::last_write_time(source / "Local State"));
    EXPECT_TRUE(logs.contains("INFO migrating weibo profile from brackfen: " + source.string() + " -> " + target.string()));
    EXPECT_TRUE(logs.contains("INFO migrated weibo profile"));

    // The next check finds a profile and leaves everything alone, even when the source changed.
    write(source / "Local State", "changed");
    write(source / "New File", "x");
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));
    EXPECT_EQ(util::read_file(target / "Local State"), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(target / "New File"));
}

TEST_F(MigrationTest, MissingTargetIsCreatedWithParents) {
    make_source_tree();
    const fs::path target = roots.dir() / "deep" / "er" / "weibo-profile";
    // Neither "deep" nor "er" exists, so the migration has to create the whole chain above the
    // target.
    env.set("WEIBO_PROFILE_DIR", target.string());
    ASSERT_TRUE(try_migrate_from_brackfen("weibo"));
    EXPECT_EQ(util::read_file(target / "Default" / "Preferences"), "{}");
}

TEST_F(MigrationTest, ATargetWithASingleFileIsNeverMigrated) {
    make_source_tree();
    const fs::path target = profile_dir("weibo");
    // The name matches nothing in the source, so what blocks the migration is that the target is
    // not empty, not a clash between files.
    write(target / "only-file", "mine");
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));
    EXPECT_FALSE(fs::exists(target / "Local State"));
    EXPECT_EQ(util::read_file(target / "only-file"), "mine");
}

TEST_F(MigrationTest, NoSourceOrAnEmptySourceGivesFalse) {
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));  // nothing there at all
    fs::create_directories(source);                   // there but empty
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));
    // A refused migration must not leave an empty target behind. Asking profile_dir for the path
    // does not spoil the check, since it creates the root but not the platform's directory.
    EXPECT_FALSE(fs::exists(profile_dir("weibo")));
    // Another platform's source is not taken for this one.
    write(brackfen / "profiles" / "zhihu" / "Local State", "z");
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));
}

TEST_F(MigrationTest, ACopyFailureIsLoggedAndGivesFalse) {
    make_source_tree();
    write(roots.dir() / "a-file", "x");
    // No directory can be created beneath a regular file, so the copy fails whatever user runs the
    // test, which a permission-based failure would not guarantee.
    env.set("WEIBO_PROFILE_DIR", (roots.dir() / "a-file" / "weibo").string());  // parent is a file
    LogCapture logs;
    EXPECT_FALSE(try_migrate_from_brackfen("weibo"));
    // Only the fixed start is matched; the system's error text follows the colon.
    EXPECT_TRUE(logs.contains("ERROR profile migration failed for weibo: "));
}

}  // namespace
}  // namespace tarnwicket::browser
