// The eight periodic jobs: ids, timing, working-hours and pull-mode rules, the plan check and the
// periodic login verification, all on a clock the test moves by hand.
#include "scheduling/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "browser/profiles.h"
#include "shell/settings.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "util/errors.h"

namespace tarnwicket::scheduling {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::chrono::seconds;

// Today at hh:00 local time, as the UTC instant the scheduler's clock holds.
Clock::time_point local_time_today(int hour) {
    // Only the date is taken from the real clock; the hour is the caller's, so working-hours tests
    // do not depend on when they run.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at the new hour. Keeping the flag of
    // the current time could shift the result by an hour on a changeover day.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Counts every call the jobs make, and lets a test steer the answers.
struct Calls {
    // Guards counts and fetch_limits, which the jobs write while the test runs. The two answers
    // below are atomics instead, because tests change them while the scheduler is live.
    std::mutex mu;
    std::map<std::string, int> counts;
    std::atomic<bool> configured{false};
    std::atomic<long long> plan{1800};
    std::vector<int> fetch_limits;

    void hit(const std::string& name) {
        std::lock_guard lk(mu);
        ++counts[name];
    }
    // A name that was never hit reads as 0, because operator[] creates the missing entry.
    int count(const std::string& name) {
        std::lock_guard lk(mu);
        return counts[name];
    }

    // Real working-hours test and settings; everything that leaves the scheduler is counted.
    JobCalls make() {
        // Whatever is not replaced below keeps its default, so a new call that reaches outside the
        // scheduler needs its own line here.
        JobCalls c = JobCalls::defaults();
        // These lambdas hold this object's address, so the scheduler must be shut down before
        // Calls is destroyed.
        c.cloud_configured = [this] { return configured.load(); };
        c.plan_fetch_interval = [this] { return plan.load(); };
        c.fetch_all_accounts = [this](int limit) {
            // hit() takes mu and releases it before the next line locks it again. Calling hit()
            // while holding the lock would deadlock, since std::mutex is not recursive.
            hit("fetch_all_accounts");
            std::lock_guard lk(mu);
            fetch_limits.push_back(limit);
            // New items per account, with -1 for an account that failed. The done line is expected
            // to report 3 + 2 = 5.
            return std::map<int64_t, int64_t>{{1, 3}, {2, -1}, {3, 2}};
        };
        c.process_pending = [this](int) { hit("process_pending"); return json{{"done", 0}}; };
        c.drain_queued_asr = [this](int) { hit("drain_queued_asr"); return json::object(); };
        c.push_pending_to_cloud = [this](int) { hit("push"); return json{{"pushed", 0}}; };
        c.reconcile_from_saas = [this] { hit("reconcile"); return json{{"message", "in sync"}}; };
        c.pull_read_status = [this](long long) { hit("pull_read"); return json::object(); };
        c.quit_idle_browsers = [this] { hit("quit_idle"); return 0; };
        c.heartbeat = [this] { hit("heartbeat"); };
        c.run_worker_tick = [this] { hit("worker_tick"); return json::object(); };
        // With no platform named, deep verify has nothing to visit, so deep_verify_login can stay
        // at its default here. Tests that name platforms replace it too.
        c.needs_login_platforms = [this] { hit("deep_verify_targets"); return std::vector<std::string>{}; };
        return c;
    }
};

struct JobsTest : ::testing::Test {
    testing::ScratchRoots roots;
    Calls calls;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<Scheduler> sched;

    // The running scheduler is global and its calls point into this fixture, so it must stop
    // before the members go and before the next test starts its own.
    void TearDown() override { shutdown(); }

    // Starts the scheduler at t with the counting calls. Tests that change a call repeat these
    // steps by hand, because the calls are handed over at start.
    void start_at(Clock::time_point t, JobSettings s = {}) {
        clock = std::make_shared<ManualClock>(t);
        sched = start(clock, s, calls.make());
        // Time may move only once the scheduler is waiting on the clock. A failed ASSERT in a
        // helper leaves only the helper, not the test that called it.
        ASSERT_TRUE(clock->wait_for_waiter());
    }
    void pass(seconds s) {
        // Each second's runs finish before the next second comes, as they would for short jobs.
        for (seconds i{0}; i < s; ++i) {
            // One second at a time, so a job due every 30 s runs twice in pass(60s) instead of
            // meeting a single jump of a minute.
            ASSERT_TRUE(clock->advance(1s));
            ASSERT_TRUE(sched->wait_idle(5s));
        }
    }
};

TEST_F(JobsTest, EightJobsInOrderWithTheirIntervalsAndFirstRuns) {
    auto t0 = local_time_today(12);
    start_at(t0);
    std::vector<std::string> ids = {"fetch_all",   "transcript_drain",       "cloud_push",      "subscription_sync",
                                    "browser_pool_idle_quit", "cloud_heartbeat", "worker_tick", "deep_verify"};
    // The comparison is between vectors, so the order of the jobs counts as well as their names.
    EXPECT_EQ(sched->job_ids(), ids);
    struct Expect {
        const char* id;
        long long interval;
        long long first;
    };
    // Six jobs first run one full interval after the start. The heartbeat and deep verify have
    // their own short delays of 3 s and 20 s, so neither waits out its interval first.
    for (auto e : {Expect{"fetch_all", 1800, 1800}, Expect{"transcript_drain", 300, 300},
                   Expect{"cloud_push", 120, 120}, Expect{"subscription_sync", 900, 900},
                   Expect{"browser_pool_idle_quit", 300, 300}, Expect{"cloud_heartbeat", 60, 3},
                   Expect{"worker_tick", 30, 30}, Expect{"deep_verify", 7200, 20}}) {
        EXPECT_EQ(sched->job_interval(e.id), seconds(e.interval)) << e.id;
        // Exact equality works because the manual clock has not moved since t0.
        EXPECT_EQ(sched->next_run_time(e.id), t0 + seconds(e.first)) << e.id;
    }
}

TEST_F(JobsTest, IntervalsComeFromTheEnvironmentAndAMalformedOneStopsStartUp) {
    // Spaces around a number are accepted: " 45 " reads as 45. A variable that is not set keeps
    // its default, as cloud_push_interval does below.
    testing::EnvGuard env({{"WORKER_TICK_INTERVAL_SECONDS", " 45 "}, {"TRANSCRIPT_BATCH_SIZE", "7"},
                           {"DEEP_VERIFY_INTERVAL_SECONDS", "3600"}});
    auto s = JobSettings::from_environment();
    EXPECT_EQ(s.worker_tick_interval, 45);
    EXPECT_EQ(s.transcript_batch, 7);
    EXPECT_EQ(s.deep_verify_interval, 3600);
    EXPECT_EQ(s.cloud_push_interval, 120);
    // A value with a unit is an error and does not fall back to the default of 120.
    env.set("CLOUD_PUSH_INTERVAL_SECONDS", "2m");
    EXPECT_THROW(JobSettings::from_environment(), ConfigError);
    // Without arguments start() reads the environment itself. The exception comes before a
    // scheduler is registered, so nothing is left running.
    EXPECT_THROW(start(), ConfigError);
    EXPECT_EQ(running_scheduler(), nullptr);
}

TEST_F(JobsTest, StartTwiceGivesOneSchedulerAndShutdownForgetsIt) {
    start_at(local_time_today(12));
    // While one scheduler runs, start() returns it and the settings and calls passed here have no
    // effect.
    EXPECT_EQ(start(clock, {}, calls.make()), sched);
    EXPECT_EQ(start(), sched);
    EXPECT_EQ(running_scheduler(), sched);
    shutdown();
    EXPECT_EQ(running_scheduler(), nullptr);
    EXPECT_FALSE(sched->running());
    shutdown();  // nothing runs: nothing to do
    auto again = start(std::make_shared<ManualClock>(local_time_today(12)), {}, calls.make());
    // sched still owns the stopped scheduler, so the new one cannot have the same address by
    // chance.
    EXPECT_NE(again, sched);
}

TEST_F(JobsTest, StartLogsItsIntervalsAndWhereTheFetchIntervalCameFrom) {
    {
        // The inner scope ends this capture before the second start, so each count sees the lines
        // of one start only.
        testing::LogCapture logs;
        start_at(local_time_today(12));
        EXPECT_EQ(logs.count("INFO scheduler started: worker tick every 30s (pull mode), local fetch fallback every "
                             "1800s (page=10, config default), transcript every 300s (batch=5), cloud push every "
                             "120s (batch=50), subscription sync every 900s"),
                  1u);
    }
    shutdown();
    // With the plan at its initial 1800 the log names the config default; at 14400 the plan sets
    // the interval and the log says so.
    calls.plan = 14400;
    testing::LogCapture logs;
    start_at(local_time_today(12));
    EXPECT_EQ(sched->job_interval("fetch_all"), 14400s);
    EXPECT_EQ(logs.count("local fetch fallback every 14400s (page=10, dynamic from plan)"), 1u);
}

TEST_F(JobsTest, FirstLocalFetchComesOneFullIntervalAfterStart) {
    testing::LogCapture logs;
    start_at(local_time_today(12));
    // One second short of the interval, so the two steps together pin the first run to exactly
    // 1800 s.
    pass(1799s);
    EXPECT_EQ(calls.count("fetch_all_accounts"), 0);
    pass(1s);
    EXPECT_EQ(calls.count("fetch_all_accounts"), 1);
    // The limit handed to the fetch is the page=10 of the start-up log line.
    EXPECT_EQ(calls.fetch_limits, std::vector<int>{10});
    EXPECT_EQ(logs.count("INFO scheduled fetch start (local-only mode)"), 1u);
    // Three accounts tried; the failed one (-1) is not subtracted.
    EXPECT_EQ(logs.count("INFO scheduled fetch done: 3 accounts, 5 new items"), 1u);
}

// Short intervals so that every job runs within a few minutes of scheduler time.
JobSettings quick_settings() {
    // The browser-quit and heartbeat intervals are not changed here, so the idle quit still comes
    // only every 300 s and a test that wants to see it must pass that long.
    JobSettings s;
    s.worker_tick_interval = 30;
    s.transcript_interval = 60;
    s.cloud_push_interval = 60;
    s.sub_sync_interval = 60;
    s.deep_verify_interval = 60;
    s.fetch_interval_fallback = 60;
    return s;
}

TEST_F(JobsTest, OutsideWorkingHoursOnlyTheThreeWorkingHoursJobsStandStill) {
    // The start at 20:00 lies outside 9 to 18 for the whole run.
    shell::settings::update_partial({{"schedule", {{"enabled", true}, {"start_hour", 9}, {"end_hour", 18}}}});
    // The plan's answer takes precedence over the fallback of 60. At its initial 1800 no fetch
    // would come due within the 300 s, and the skip would not be logged.
    calls.plan = 60;
    calls.configured = true;  // so that the sync job and the worker tick have a reason to run
    testing::LogCapture logs;
    start_at(local_time_today(20), quick_settings());
    // Long enough for the first idle quit, which comes at 300 s; the other jobs are due earlier.
    pass(300s);
    EXPECT_EQ(calls.count("fetch_all_accounts"), 0);
    EXPECT_EQ(calls.count("process_pending"), 0);
    EXPECT_EQ(calls.count("worker_tick"), 0);
    // The cloud is configured too, so this message rather than the pull-mode one shows that
    // working hours are tested first.
    EXPECT_GE(logs.count("DEBUG scheduled fetch skipped (outside active hours)"), 1u);
    EXPECT_GE(logs.count("DEBUG scheduled transcript skipped (outside active hours)"), 1u);

    EXPECT_GE(calls.count("push"), 1);
    EXPECT_GE(calls.count("reconcile"), 1);
    EXPECT_GE(calls.count("quit_idle"), 1);
    EXPECT_GE(calls.count("heartbeat"), 1);
    EXPECT_GE(calls.count("deep_verify_targets"), 1);
}

TEST_F(JobsTest, InsideWorkingHoursLocalModeFetchesAndPullModeOnlyTicks) {
    shell::settings::update_partial({{"schedule", {{"enabled", true}, {"start_hour", 9}, {"end_hour", 18}}}});
    calls.plan = 60;
    testing::LogCapture logs;
    start_at(local_time_today(10), quick_settings());
    // The fetch and the transcript run fall due once, at 60 s. The worker tick comes at 30 s and
    // 60 s, but finds no cloud link.
    pass(60s);
    EXPECT_EQ(calls.count("fetch_all_accounts"), 1);
    EXPECT_EQ(calls.count("process_pending"), 1);
    EXPECT_EQ(calls.count("drain_queued_asr"), 1);
    EXPECT_EQ(calls.count("worker_tick"), 0) << "no cloud link: the worker tick stays silent";
    EXPECT_EQ(calls.count("reconcile"), 0) << "no cloud link: no subscription sync";

    // Changed while the scheduler runs: the jobs ask for the cloud link at each run, not once at
    // the start.
    calls.configured = true;
    pass(60s);
    EXPECT_EQ(calls.count("fetch_all_accounts"), 1) << "pull mode: the local fetch runs but fetches nothing";
    EXPECT_GE(logs.count("DEBUG scheduled fetch skipped (pull mode active)"), 1u);
    // The ticks at 90 s and 120 s; the two before the link came up are not counted.
    EXPECT_EQ(calls.count("worker_tick"), 2) << "every 30 s";
    EXPECT_EQ(calls.count("reconcile"), 1);
}

TEST_F(JobsTest, PlanCheckReschedulesFetchAllOnlyForMoreThanThirtySeconds) {
    struct Case {
        long long plan;
        long long expect_interval;
    };
    start_at(local_time_today(12));
    ASSERT_EQ(sched->job_interval("fetch_all"), 1800s);
    // The cases build on each other, since each plan is compared with the interval then in force.
    // From 1800, plans of 1820, 1830 and 1770 are at most 30 away and change nothing; 14400 is
    // taken over; 14420 is only 20 from that; 1800 is far enough to go back.
    for (auto c : {Case{1820, 1800}, Case{1830, 1800}, Case{1770, 1800}, Case{14400, 14400}, Case{14420, 14400},
                   Case{1800, 1800}}) {
        calls.plan = c.plan;
        // Called directly, so the clock stands still and no job runs between the cases.
        check_plan_interval();
        EXPECT_EQ(sched->job_interval("fetch_all"), seconds(c.expect_interval)) << "plan " << c.plan;
    }
}

TEST_F(JobsTest, SubscriptionSyncRunsThePlanCheckAndTheReadPull) {
    // The stored time of the last pull, which the sync job must hand to pull_read_status
    // unchanged.
    shell::settings::update_partial({{"sync", {{"last_read_pull_at", 1700000000}}}});
    calls.configured = true;
    // The -1 would remain if the read pull were never made.
    std::atomic<long long> since{-1};
    auto c = calls.make();
    // The scheduler keeps this lambda until TearDown while it refers to locals of this test, so
    // the clock must not move after the body ends. The same goes for the tests below that replace
    // calls.
    c.pull_read_status = [&](long long s) {
        since = s;
        return json{{"pulled", 0}};
    };
    testing::LogCapture logs;
    clock = std::make_shared<ManualClock>(local_time_today(12));
    sched = start(clock, {}, c);
    ASSERT_TRUE(clock->wait_for_waiter());
    // Set only after the start, so that fetch_all begins at 1800 and the sync run finds a
    // difference of 12600 s.
    calls.plan = 14400;
    // Exactly one sync run, and well before the first fetch would be due at 1800 s.
    pass(900s);
    EXPECT_EQ(logs.count("INFO scheduled subscription sync done: in sync"), 1u);
    EXPECT_EQ(logs.count("INFO fetch_all rescheduled 1800s → 14400s (plan changed)"), 1u);
    EXPECT_EQ(sched->job_interval("fetch_all"), 14400s);
    // The new interval counts from the moment of the change: 12:00 plus 900 s is 12:15, and four
    // hours later is 16:15.
    EXPECT_EQ(sched->next_run_time("fetch_all"), local_time_today(12) + 900s + 14400s);
    EXPECT_EQ(since, 1700000000);
    EXPECT_EQ(logs.count("INFO scheduled read pull: {\"pulled\":0}"), 1u);
}

TEST_F(JobsTest, DeepVerifyVisitsOnlyPlatformsWithAProfile) {
    // A profile counts when its directory has something in it. Of the five platforms named below,
    // zhihu has an empty directory and kuaishou none, which leaves three visits.
    std::filesystem::create_directories(browser::profile_dir("bilibili") / "Default");
    std::filesystem::create_directories(browser::profile_dir("douyin") / "Default");
    std::filesystem::create_directories(browser::profile_dir("weibo") / "Default");
    std::filesystem::create_directories(browser::profile_dir("zhihu"));  // empty: never logged in here

    std::mutex mu;
    std::vector<std::string> verified, results, expired, cleared;
    auto c = calls.make();
    c.needs_login_platforms = [] { return std::vector<std::string>{"bilibili", "douyin", "weibo", "zhihu", "kuaishou"}; };
    c.deep_verify_login = [&](const std::string& p) -> std::pair<std::string, std::string> {
        std::lock_guard lk(mu);
        verified.push_back(p);
        if (p == "bilibili") return {"ok", "cookie valid"};
        if (p == "douyin") return {"expired", "redirected to login page"};
        // Reached by weibo. The job must catch this, log a warning and still finish with its done
        // line.
        throw std::runtime_error("browser crashed");
    };
    c.set_deep_result = [&](const std::string& p, const std::string& s) { results.push_back(p + "=" + s); };
    c.mark_login_expired = [&](const std::string& p, const std::string& r) { expired.push_back(p + ":" + r); };
    c.clear_failure_flag = [&](const std::string& p) { cleared.push_back(p); };

    testing::LogCapture logs;
    clock = std::make_shared<ManualClock>(local_time_today(12));
    sched = start(clock, {}, c);
    ASSERT_TRUE(clock->wait_for_waiter());
    // Up to the first deep verify, which comes 20 s after the start.
    pass(20s);
    EXPECT_EQ(verified, (std::vector<std::string>{"bilibili", "douyin", "weibo"}));
    // weibo is missing because a check that threw has no verdict: nothing is stored, and its login
    // is neither marked expired nor cleared.
    EXPECT_EQ(results, (std::vector<std::string>{"bilibili=ok", "douyin=expired"}));
    // The reason from the check is passed on with a prefix that tells where it came from.
    EXPECT_EQ(expired, std::vector<std::string>{"douyin:深度检测: redirected to login page"});
    EXPECT_EQ(cleared, std::vector<std::string>{"bilibili"});
    EXPECT_EQ(logs.count("INFO scheduled deep verify start (3 platforms with profile)"), 1u);
    EXPECT_EQ(logs.count("INFO deep verify bilibili → ok (cookie valid)"), 1u);
    EXPECT_EQ(logs.count("WARNING deep verify weibo failed: browser crashed"), 1u);
    EXPECT_EQ(logs.count("INFO scheduled deep verify done"), 1u);
}

TEST_F(JobsTest, DeepVerifyWithNoProfilesLogsStartAndDoneOnly) {
    bool called = false;
    auto c = calls.make();
    // Neither platform has a profile directory in this test's scratch roots, so both are filtered
    // out before the check and the start line counts 0.
    c.needs_login_platforms = [] { return std::vector<std::string>{"bilibili", "xiaohongshu"}; };
    c.deep_verify_login = [&](const std::string&) -> std::pair<std::string, std::string> {
        called = true;
        return {"ok", ""};
    };
    testing::LogCapture logs;
    clock = std::make_shared<ManualClock>(local_time_today(12));
    sched = start(clock, {}, c);
    ASSERT_TRUE(clock->wait_for_waiter());
    pass(20s);
    EXPECT_FALSE(called);
    EXPECT_EQ(logs.count("INFO scheduled deep verify start (0 platforms with profile)"), 1u);
    EXPECT_EQ(logs.count("INFO scheduled deep verify done"), 1u);
}

TEST_F(JobsTest, IdleBrowserQuitLogsOnlyWhenItClosedSome) {
    // Steers three runs, one per 300 s: 0 closes nothing, 2 closes two browsers, and a negative
    // value makes the call throw.
    std::atomic<int> answer{0};
    auto c = calls.make();
    c.quit_idle_browsers = [&] {
        int a = answer.load();
        if (a < 0) throw std::runtime_error("pool gone");
        return a;
    };
    testing::LogCapture logs;
    clock = std::make_shared<ManualClock>(local_time_today(12));
    sched = start(clock, {}, c);
    ASSERT_TRUE(clock->wait_for_waiter());
    pass(300s);
    // The text appears in the success line and in the error line, so a count of 0 rules out both.
    EXPECT_EQ(logs.count("idle browser quit"), 0u);
    answer = 2;
    pass(300s);
    EXPECT_EQ(logs.count("INFO idle browser quit: closed 2 pooled chromes"), 1u);
    answer = -1;
    pass(300s);
    // The exception ends as a debug line instead of leaving the job.
    EXPECT_EQ(logs.count("DEBUG idle browser quit error: pool gone"), 1u);
}

}  // namespace
}  // namespace tarnwicket::scheduling
