// Login status from cookie stores on disk, deep results and failure flags; the login gate; the deep
// results file. Cookie stores here are SQLite files shaped like Chromium's (a `cookies` table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sqlite3.h>

#include "login/login_status.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "shell/config.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/context.h"

namespace tarnwicket::login {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tarnwicket::testing::LogCapture;
using tarnwicket::testing::ScratchRoots;

// Tests how a platform's login status follows from the cookie names in its store, the deep results
// kept in a file and the failure flags kept in memory. Two helpers write small SQLite cookie
// stores into scratch profiles. The fixture binds a login state and a clock that returns now_, so
// a test ages a result by adding seconds instead of waiting. restart() replaces the state but
// leaves the files alone, which shows what a new process would still know.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string m = err ? err : "?";
        // SQLite allocates the message, so it is copied into m first and freed before the throw
        // leaves the function.
        sqlite3_free(err);
        throw std::runtime_error(m + " in " + sql);
    }
}

// A Chromium-shaped cookie store holding `names`.
void write_store(const fs::path& file, const std::vector<std::string>& names) {
    // sqlite3_open() creates a missing file but not a missing directory.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    exec(db, "CREATE TABLE cookies (host_key TEXT, name TEXT, value TEXT)");
    // Names go into the SQL text as they are, so they must not contain a single quote.
    for (const auto& n : names) exec(db, "INSERT INTO cookies VALUES ('.example', '" + n + "', 'v')");
    sqlite3_close(db);
}

class LoginStatusTest : public ::testing::Test {
protected:
    void SetUp() override { restart(); }
    // A login state of its own, as a fresh process has it: no flags, deep results read from the file.
    void restart() {
        // The binding points into state_, so it has to end before emplace() destroys the old
        // state.
        bound_.reset();
        state_.emplace();
        bound_.emplace(&*state_);
        // The clock reads now_ at each call, so changing the field moves the time at once.
        set_login_clock_for_tests([this] { return now_; });
    }
    std::optional<LoginState> state_;
    // Optional, so that restart() can end and renew it. It stands after state_ and is therefore
    // destroyed first.
    std::optional<util::BindToThread<LoginState>> bound_;
    fs::path profile(const std::string& p) const { return roots_.dir() / "data" / "profiles" / p; }
    void full_store(const std::string& p, const std::vector<std::string>& names) {
        write_store(profile(p) / "Default" / "Network" / "Cookies", names);
    }

    ScratchRoots roots_;
    // A fixed start makes the expected times exact sums.
    long long now_ = 1'700'000'000;
};

TEST_F(LoginStatusTest, FreshDeepResultIsTheAuthorityEvenOverAFullCookieStore) {
    full_store("bilibili", {"SESSDATA", "bili_jct", "DedeUserID"});
    set_deep_result("bilibili", "expired", "被踢到登录页");
    EXPECT_EQ(check_one(login_of("bilibili")).status, "expired");
    EXPECT_TRUE(login_gate("bilibili").first) << "the gate looks at cookie names only";

    now_ += 3600;  // the deep result is now an hour old and nothing else happened
    // An age of exactly 3600 seconds is already too old for an "expired" result to count. The
    // cookies are all there, but they do not prove a login, so the answer is unknown.
    EXPECT_EQ(check_one(login_of("bilibili")).status, "unknown");
    mark_login_expired("bilibili", "login wall");
    EXPECT_EQ(check_one(login_of("bilibili")).status, "expired");
    now_ += 86400;  // a day-old flag no longer counts
    // The flag is exactly 86400 seconds old here, so the limit itself lies outside the period in
    // which it counts.
    EXPECT_EQ(check_one(login_of("bilibili")).status, "unknown");
}

TEST_F(LoginStatusTest, StaleOkWithALaterFlagShowsExpiredAndClearingShowsOkAgain) {
    full_store("douyin", {"sessionid"});
    set_deep_result("douyin", "ok", "检测到已登录标志");
    now_ += 7200;
    // An old "ok" is still shown after two hours, unlike an old "expired", which falls back to
    // unknown. Only a later failure overrules it.
    EXPECT_EQ(check_one(login_of("douyin")).status, "ok");
    mark_login_expired("douyin", "fetched 0 items");
    auto rec = check_one(login_of("douyin"));
    EXPECT_EQ(rec.status, "expired");
    // The record carries both times: the flag at 1700007200 and the deep check 7200 seconds
    // earlier, at 1700000000.
    EXPECT_EQ(rec.last_failure_ts, now_);
    EXPECT_EQ(rec.deep_checked_at, now_ - 7200);
    clear_failure_flag("douyin");
    rec = check_one(login_of("douyin"));
    EXPECT_EQ(rec.status, "ok");
    // Clearing removes the flag and its time but leaves the deep result, so the status returns to
    // ok. No failure is an empty optional, not a zero time.
    EXPECT_FALSE(rec.last_failure_ts.has_value());
}

TEST_F(LoginStatusTest, StatusWithoutProfileOrWithoutAnyEvent) {
    EXPECT_EQ(check_one(login_of("weibo")).status, "no_profile");
    EXPECT_FALSE(check_one(login_of("weibo")).profile_exists);
    // The store has its table but no rows. That is enough for the profile to exist, while the
    // status stays open for lack of any event.
    full_store("weibo", {});
    EXPECT_EQ(check_one(login_of("weibo")).status, "unknown");
    EXPECT_TRUE(check_one(login_of("weibo")).profile_exists);
}

TEST_F(LoginStatusTest, LegacyCookieLocationIsRead) {
    write_store(profile("zhihu") / "Default" / "Cookies", {"z_c0"});
    ASSERT_TRUE(locate_cookie_store("zhihu"));
    EXPECT_EQ(locate_cookie_store("zhihu")->filename(), "Cookies");
    // Both locations use the file name Cookies, so only the parent directory tells them apart.
    EXPECT_EQ(locate_cookie_store("zhihu")->parent_path().filename(), "Default");
    EXPECT_TRUE(check_one(login_of("zhihu")).profile_exists);
    EXPECT_EQ(login_gate("zhihu"), std::make_pair(true, std::string()));
    // Where both exist the newer location wins.
    write_store(profile("zhihu") / "Default" / "Network" / "Cookies", {"other"});
    // The newer store lacks z_c0, which the older one still has. The gate would stay open if the
    // older one were read or the two were merged.
    EXPECT_FALSE(login_gate("zhihu").first);
}

TEST_F(LoginStatusTest, PublicPlatformsNeedNoLoginWithoutReadingTheirStore) {
    // A store that cannot be read at all: reading it would fail, yet the answer needs none.
    fs::create_directories(profile("cctv") / "Default");
    std::ofstream(profile("cctv") / "Default" / "Cookies") << "not a database";
    auto all = check_all();
    // Stops here on a wrong size, because positions 8 and 9 are read below.
    ASSERT_EQ(all.size(), 10u);
    std::vector<std::string> order;
    for (const auto& r : all) order.push_back(r.platform);
    EXPECT_THAT(order, ::testing::ElementsAre("bilibili", "xiaohongshu", "douyin", "kuaishou", "weibo", "zhihu",
                                              "youtube", "tiktok", "xiaoyuzhou", "cctv"));
    EXPECT_EQ(all[8].status, "no_login_needed");
    // The profile is still looked for on public platforms: xiaoyuzhou has no directory, cctv has
    // one, and the status is the same for both.
    EXPECT_FALSE(all[8].profile_exists);
    EXPECT_EQ(all[9].status, "no_login_needed");
    EXPECT_TRUE(all[9].profile_exists);
}

TEST_F(LoginStatusTest, MarkLoginExpiredStoresDefaultReasonButLogsWhatWasPassed) {
    LogCapture logs;
    mark_login_expired("bilibili");
    auto flag = failure_flag("bilibili");
    ASSERT_TRUE(flag);
    // An empty reason is replaced in the stored flag, so whoever reads the flag finds a text. The
    // log line below keeps the empty one.
    EXPECT_EQ(flag->second, "fetch failed");
    EXPECT_EQ(flag->first, now_);
    EXPECT_EQ(logs.count("WARNING marked login expired: bilibili (reason: )"), 1u);
}

TEST_F(LoginStatusTest, GateAllowsWhatIsNotGatedAndRefusesOnlyMissingOrCookielessStores) {
    struct Case {
        std::string platform;
        bool allowed;
        std::string reason;
    };
    full_store("kuaishou", {"did", "visitor"});  // visitor cookies only
    // One cookie is enough here: webId lets Xiaohongshu through, while Kuaishou is refused with
    // two that do not count.
    full_store("xiaohongshu", {"webId"});
    // Corrupt store: unreadable in both modes, so the gate lets the fetch try.
    fs::create_directories(profile("weibo") / "Default" / "Network");
    // These 4096 bytes have no SQLite header, so the file exists but cannot be read as a database.
    std::ofstream(profile("weibo") / "Default" / "Network" / "Cookies") << std::string(4096, 'x');
    // Bilibili has no profile directory, hence the first refusal text. Kuaishou has a readable
    // store without a useful cookie, hence the second. An unreadable store, an unknown platform
    // and one without a gate all pass with an empty reason.
    const std::vector<Case> cases = {
        {"youtube", true, ""},
        {"cctv", true, ""},
        {"xiaoyuzhou", true, ""},
        {"no-such-platform", true, ""},
        {"tiktok", true, ""},  // has authentication cookies but is fetched without a login
        {"bilibili", false, "未检测到登录 profile，请先扫码登录"},
        {"kuaishou", false, "登录态已失效（未找到有效 cookie），请点「重新登录」重新扫码"},
        {"xiaohongshu", true, ""},
        {"weibo", true, ""},
    };
    for (const auto& c : cases) {
        auto [allowed, reason] = login_gate(c.platform);
        // The platform is added to the message because a loop would otherwise not show which row
        // failed.
        EXPECT_EQ(allowed, c.allowed) << c.platform;
        EXPECT_EQ(reason, c.reason) << c.platform;
    }
}

TEST_F(LoginStatusTest, StoreLockedByAWriterWithPendingLogIsReadImmutably) {
    // A writer that holds the store the way a running browser does: exclusive locking, write-ahead
    // log, and a newer cookie only in the log.
    const fs::path store = profile("bilibili") / "Default" / "Network" / "Cookies";
    // These two names go into the main database file before the log mode is switched on.
    write_store(store, {"SESSDATA", "bili_jct"});
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &writer), SQLITE_OK);
    exec(writer, "PRAGMA journal_mode=WAL");
    // Without automatic checkpoints the inserted row stays in the log and is not moved into the
    // main file.
    exec(writer, "PRAGMA wal_autocheckpoint=0");
    exec(writer, "PRAGMA locking_mode=EXCLUSIVE");
    // The exclusive mode takes hold at this write, and the lock then stays until the connection is
    // closed.
    exec(writer, "INSERT INTO cookies VALUES ('.example', 'DedeUserID', 'v')");

    LogCapture logs;
    auto names = read_cookie_names(store);
    // Closed after the read, so the lock was held during it, and before the assertions, so a
    // failed ASSERT cannot leave the connection open.
    sqlite3_close(writer);
    ASSERT_TRUE(names.has_value());
    // An immutable read takes no lock and ignores the log, so the two names in the main file are
    // what it must deliver. The matcher leaves DedeUserID open.
    EXPECT_THAT(*names, ::testing::IsSupersetOf({"SESSDATA", "bili_jct"}));
    EXPECT_EQ(logs.count("— 退回 immutable"), 1u);
}

TEST_F(LoginStatusTest, UnreadableStoreGivesNoAnswerRatherThanAnEmptyList) {
    const fs::path store = profile("zhihu") / "Default" / "Network" / "Cookies";
    fs::create_directories(store.parent_path());
    std::ofstream(store) << std::string(4096, 'x');
    LogCapture logs;
    EXPECT_FALSE(read_cookie_names(store).has_value());
    EXPECT_EQ(logs.count("(Chrome 可能锁着；靠深度检测判断)"), 1u);
    write_store(profile("douyin") / "Default" / "Cookies", {});
    auto empty = read_cookie_names(profile("douyin") / "Default" / "Cookies");
    // An empty list is a real answer: the store was read and holds nothing. The gate depends on
    // the difference, since it refuses a store without cookies but lets an unreadable one through.
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST_F(LoginStatusTest, DeepResultsSurviveARestartAsReadableJson) {
    set_deep_result("weibo", "ok", "扫码登录成功");
    set_deep_result("douyin", "expired");
    const fs::path file = shell::config_root() / "login_deep_results.json";
    auto text = util::read_file(file);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("扫码登录成功")) << "stored as UTF-8, not escaped";
    // A leftover temporary file would mean that the save did not finish its last step.
    EXPECT_FALSE(fs::exists(shell::config_root() / "login_deep_results.json.tmp"));
    auto doc = nlohmann::json::parse(*text);
    EXPECT_EQ(doc["weibo"]["status"], "ok");
    EXPECT_EQ(doc["weibo"]["ts"], now_);
    // The detail was left out in the call and is stored as an empty string, so the key is present
    // in each entry.
    EXPECT_EQ(doc["douyin"]["detail"], "");

    restart();  // flags gone, deep results read back
    auto r = deep_result("weibo");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "ok");
    EXPECT_EQ(r->detail, "扫码登录成功");
}

TEST_F(LoginStatusTest, BrokenDeepResultsFileIsIgnoredAndReplacedAtNextSave) {
    const fs::path file = shell::config_root() / "login_deep_results.json";
    util::write_file_atomic(file, R"({"weibo": "not an object", "zhihu": {"status": "ok", "ts": 5, "detail": "d"}})");
    // Entries are judged one by one: the malformed one is dropped and its neighbour is kept. The
    // file is written after SetUp(), so it must be read at first use and not when the state is
    // made.
    EXPECT_FALSE(deep_result("weibo"));
    ASSERT_TRUE(deep_result("zhihu"));
    EXPECT_EQ(deep_result("zhihu")->ts, 5);

    // Loaded results stay in memory, so without a new state the damaged file would never be looked
    // at.
    restart();
    util::write_file_atomic(file, "{truncated");
    LogCapture logs;
    EXPECT_FALSE(deep_result("zhihu"));
    EXPECT_EQ(logs.count("WARNING load deep results failed: "), 1u);
    set_deep_result("bilibili", "ok");
    // The failed load left nothing to merge with, so the save writes a complete new document over
    // the damaged text.
    auto doc = nlohmann::json::parse(*util::read_file(file));
    EXPECT_TRUE(doc.contains("bilibili"));
}

TEST_F(LoginStatusTest, NeedsLoginIsTheSubscribedPlatformsThatRequireALogin) {
    store::init_db();
    auto c = store::create_creator("someone");
    store::add_account(c, "bilibili", "1");
    auto yt = store::add_account(c, "youtube", "handle");
    store::add_account(c, "weibo", "2");
    store::disable_account(yt);
    // The disabled YouTube account still counts as a subscription, yet the platform is absent from
    // the list below of those that need a login.
    EXPECT_EQ(subscribed_platforms(), (std::set<std::string>{"bilibili", "weibo", "youtube"}));
    EXPECT_EQ(needs_login_platforms(), (std::set<std::string>{"bilibili", "weibo"}));
}

}  // namespace
}  // namespace tarnwicket::login
