// Fetch orchestration against a real database file, with scripted fetchers in place of the sources.
#include "fetching/fetch_service.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "fetchers/mock_fetcher.h"
#include "fetchers/source_errors.h"
#include "store/db.h"
#include "store/search.h"
#include "store/subscriptions.h"
#include "support/log_capture.h"
#include "support/seed.h"
#include "support/test_env.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/context.h"

namespace tarnwicket::fetching {
namespace {

using namespace std::chrono_literals;
using fetchers::FetchedItem;

// A fetcher whose answer the test writes.
class ScriptedFetcher : public fetchers::Fetcher {
public:
    using Script = std::function<std::vector<FetchedItem>(const std::string& platform, const std::string& uid, int limit)>;
    // The platform goes to the base class, which hands it back through platform(), so one script
    // can serve several platforms and tell them apart.
    ScriptedFetcher(std::string platform, Script s) : Fetcher(std::move(platform)), script_(std::move(s)) {}

protected:
    // The limit is passed on but not enforced here: what the script returns is what the service
    // receives.
    std::vector<FetchedItem> fetch_items(const std::string& uid, int limit) override {
        return script_(platform(), uid, limit);
    }

private:
    Script script_;
};

// The defaults make a complete item, with a real length and a cover, so fetching it again gives
// the service nothing to fill in. Tests of the back-fill pass their own values.
FetchedItem item(const std::string& id, std::optional<long long> duration = 60, const std::string& cover = "c") {
    return FetchedItem{id,       "title " + id, "https://example.com/" + id, cover, duration, "2024-01-01T00:00:00+00:00",
                       "摘要 " + id};
}

// Ids run from prefix0 to prefix(n-1) and are the same on each call, so a second fetch for one
// account meets only known items.
std::vector<FetchedItem> items(int n, const std::string& prefix = "v") {
    std::vector<FetchedItem> out;
    for (int i = 0; i < n; ++i) out.push_back(item(prefix + std::to_string(i)));
    return out;
}

// Collects what the service reports through its hooks. Fetch threads and background verifications
// write here, so the lists are changed under mu, and pushes is atomic.
struct LoginEvents {
    std::mutex mu;
    std::vector<std::string> expired;  // "platform|reason"
    std::vector<std::string> cleared;
    std::vector<std::string> deep_verified;
    std::atomic<int> pushes{0};
    // The gate's verdict and its reason. False means the login is refused; the reason may be
    // empty, in which case the service supplies its own text.
    std::pair<bool, std::string> gate_answer{true, ""};
    // Status and reason of a deep verification; "expired" is the status that leads to a login
    // mark.
    std::pair<std::string, std::string> deep_answer{"ok", "fine"};

    // A copy taken under the lock, because a background verification may add an entry while a test
    // compares the list.
    std::vector<std::string> expired_copy() {
        std::lock_guard lk(mu);
        return expired;
    }
};

// Builds a service with a fresh database, a gate of three slots, a clock that moves only by hand
// and recording hooks. Changing script changes what the next fetcher returns.
struct FetchServiceTest : ::testing::Test {
    testing::ScratchRoots roots;
    browser::FetchGate gate{3};
    util::BindToThread<browser::FetchGate> bound_gate{&gate};  // the fetches under test take their slots here
    ScriptedFetcher::Script script = [](const std::string&, const std::string&, int) { return items(10); };
    // Fetch threads copy script while making their fetchers, and the copy is taken under this
    // lock.
    std::mutex script_mu;
    LoginEvents ev;
    // Seconds as the service's clock hook returns them. The age of running fetches and the pause
    // between deep verifications are both measured with it, so hours can pass without waiting.
    double fake_now = 1'700'000'000.0;
    std::mutex clock_mu;

    // Each test gets a fetch log, status and hooks of its own.
    std::optional<FetchState> state;
    // Holds a pointer into state, so it is declared after it and therefore destroyed first.
    std::optional<util::BindToThread<FetchState>> bound_state;

    // The order is fixed: drop the binding to the old state, build the new one, bind it, then
    // install the hooks so that they land in the new state.
    void fresh_fetch_state() {
        bound_state.reset();
        state.emplace();
        bound_state.emplace(&*state);
        set_hooks();
    }
    void SetUp() override {
        // The tables must exist before a test adds accounts or a fetch stores items.
        store::init_db();
        fresh_fetch_state();
    }

    void set_hooks(double lock_timeout = FETCH_LOCK_TIMEOUT_SECONDS) {
        FetchHooks h;
        h.lock_timeout_seconds = lock_timeout;
        // script is read at each call, not when the hooks are installed. Each fetcher gets its own
        // copy, so it runs without script_mu held and fetches can overlap.
        h.get_fetcher = [this](const std::string& p) {
            std::lock_guard lk(script_mu);
            return std::make_unique<ScriptedFetcher>(p, script);
        };
        h.clock = [this] {
            std::lock_guard lk(clock_mu);
            return fake_now;
        };
        h.mark_login_expired = [this](const std::string& p, const std::string& r) {
            std::lock_guard lk(ev.mu);
            ev.expired.push_back(p + "|" + r);
        };
        h.clear_failure_flag = [this](const std::string& p) {
            std::lock_guard lk(ev.mu);
            ev.cleared.push_back(p);
        };
        h.login_gate = [this](const std::string&) { return ev.gate_answer; };
        h.deep_verify_login = [this](const std::string& p) {
            // Thread names hold at most 15 bytes and a terminator, which is why 16 are enough. The
            // name recorded with the platform shows that the verification ran on a thread of its
            // own.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lk(ev.mu);
            ev.deep_verified.push_back(p + "@" + name);
            return ev.deep_answer;
        };
        // Counted only; the tests check how often a push is asked for, not that one takes place.
        h.request_instant_push = [this] { ++ev.pushes; };
        set_fetch_hooks(std::move(h));
    }
    void advance_clock(double s) {
        std::lock_guard lk(clock_mu);
        fake_now += s;
    }

    int64_t account(const std::string& platform, const std::string& uid, const std::string& creator = "Alice") {
        return store::add_account(store::create_creator(creator), platform, uid);
    }
    // The account must exist, since the lookup is dereferenced unchecked. An inner empty value
    // means that no fetch has succeeded yet.
    std::optional<std::string> last_fetched(int64_t id) { return store::find_account(id)->last_fetched_at; }
    void set_last_fetched(int64_t id, const std::string& v) {
        store::transact([&](store::Connection& c) { c.run("UPDATE accounts SET last_fetched_at = ? WHERE id = ?", v, id); });
    }
    int64_t item_count(int64_t account_id) {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare("SELECT COUNT(*) FROM items WHERE account_id = ?");
            s.bind(1, account_id);
            s.step();
            return s.int_at(0);
        });
    }
    // Waits for background deep verifications to report (briefly when none more is expected).
    size_t wait_deep_verified(size_t n, std::chrono::milliseconds limit = 5s) {
        // Returns as soon as n reports are in, or the current count once the limit passes, so the
        // caller asserts on the number. To show that nothing more comes, a test asks for one more
        // than expected with a short limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                // The lock is released before the sleep below; otherwise the background thread
                // could hardly add its report.
                std::lock_guard lk(ev.mu);
                if (ev.deep_verified.size() >= n || std::chrono::steady_clock::now() > deadline)
                    return ev.deep_verified.size();
            }
            std::this_thread::sleep_for(2ms);
        }
    }
};

TEST_F(FetchServiceTest, MissingOrDisabledAccountGivesZeroAndRecordsNothing) {
    std::atomic<int> calls{0};
    script = [&](const std::string&, const std::string&, int) {
        ++calls;
        return items(3);
    };
    set_hooks();
    int64_t id = account("bilibili", "42");
    ASSERT_TRUE(store::disable_account(id));
    // A disabled account and an id that doesn't exist end the same way: zero, no call of a
    // fetcher, no log entry and no time stamp.
    EXPECT_EQ(fetch_account(id, 10), 0);
    EXPECT_EQ(fetch_account(99999, 10), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(get_fetch_logs(200).empty());
    EXPECT_FALSE(last_fetched(id).has_value());
    EXPECT_EQ(item_count(id), 0);
    EXPECT_EQ(get_fetch_status()["in_progress_count"], 0);
}

TEST_F(FetchServiceTest, SameItemsTwiceGiveTenThenZeroAndBothSetLastFetched) {
    // The real registry and its mock source, with the platform's real-source flag unset.
    testing::EnvGuard env;
    env.unset("BILIBILI_USE_REAL");
    // The current hooks are copied and just the fetcher changed, so pushes and login events are
    // still recorded.
    FetchHooks h = fetch_hooks();
    h.get_fetcher = nullptr;
    set_fetch_hooks(h);

    int64_t id = account("bilibili", "42", "Alice");
    EXPECT_EQ(fetch_account(id, 10), 10);
    EXPECT_EQ(item_count(id), 10);
    ASSERT_TRUE(last_fetched(id).has_value());
    // Stamps have whole seconds and both fetches may fall into the same one. An old value set by
    // hand makes the second stamp recognisable.
    set_last_fetched(id, "2000-01-01 00:00:00");
    // The mock's ids depend on platform, account and index, not on the time, so the second fetch
    // brings ten known items. It still counts as a success and sets the stamp.
    EXPECT_EQ(fetch_account(id, 10), 0);
    EXPECT_EQ(item_count(id), 10);
    EXPECT_NE(last_fetched(id), "2000-01-01 00:00:00");

    auto logs = get_fetch_logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].new_items, 0);  // newest first
    EXPECT_TRUE(logs[0].ok);
    EXPECT_EQ(logs[0].error, "");
    EXPECT_EQ(logs[1].new_items, 10);
    auto j = to_json(logs[0]);
    EXPECT_EQ(j["account_id"], id);
    EXPECT_EQ(j["platform"], "bilibili");
    EXPECT_EQ(j["platform_uid"], "42");
    EXPECT_EQ(j["creator_name"], "Alice");
    EXPECT_TRUE(std::regex_match(j["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << j["ts"];
    // The keys are compared as a sequence, so the order of the fields in the JSON is part of what
    // is checked, besides their names.
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ts", "account_id", "platform", "platform_uid", "creator_name",
                                              "new_items", "error", "ok"}));
    EXPECT_EQ(ev.pushes, 1) << "only the fetch that stored something asks for a push";
}

TEST_F(FetchServiceTest, NewItemsKeepTheSourcesSummaryWhereSearchFindsIt) {
    script = [&](const std::string&, const std::string&, int) { return items(2, "s"); };
    set_hooks();
    int64_t id = account("weibo", "5");
    EXPECT_EQ(fetch_account(id, 10), 2);
    // Both stored items share the first word; only the second word singles out s1.
    auto hits = store::search_items("摘要 s1");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].item.summary, "摘要 s1");
    // Each word of the query is marked on its own, not the phrase as one.
    EXPECT_EQ(hits[0].snippet, "<mark>摘要</mark> <mark>s1</mark>");
}

TEST_F(FetchServiceTest, KnownItemsGetMissingDurationAndCoverAndAreQueuedAgain) {
    // What is stored, what a later fetch brings, and what must be stored afterwards. requeued
    // means that cloud_pushed_at was set back to null, so the row is due for another push.
    struct Case {
        std::optional<long long> stored_duration;
        std::optional<std::string> stored_cover;
        std::optional<long long> incoming_duration;
        std::string incoming_cover;
        std::optional<long long> want_duration;
        std::optional<std::string> want_cover;
        bool requeued;
    };
    // A stored length of null, 0 or the placeholder 1 counts as missing; 60 stays even when 125
    // arrives. A cover counts as missing when null or empty, and an existing one is not replaced.
    // A row is queued again only if something was filled in, so an incoming 0 or no length changes
    // nothing.
    const std::vector<Case> cases = {
        {1, "c", 125, "c", 125, "c", true},
        {std::nullopt, "c", 125, "c", 125, "c", true},
        {0, "c", 125, "c", 125, "c", true},
        {60, "c", 125, "c", 60, "c", false},
        {60, "", 60, "new.jpg", 60, "new.jpg", true},
        {60, std::nullopt, 60, "new.jpg", 60, "new.jpg", true},
        {60, "old.jpg", 60, "new.jpg", 60, "old.jpg", false},
        {1, "", std::nullopt, "", 1, "", false},  // nothing better arrived
        {1, "c", 0, "c", 1, "c", false},
    };
    int64_t id = account("youtube", "UC1");
    std::vector<FetchedItem> incoming;
    store::transact([&](store::Connection& c) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto& k = cases[i];
            // On 64-bit Linux long long and int64_t are distinct types, so the optional is
            // converted by its value.
            std::optional<int64_t> d;
            if (k.stored_duration) d = *k.stored_duration;
            // Rows are written directly, already marked as pushed, so that a null afterwards can
            // only come from the fetch.
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, cover_url, duration_sec, published_at, "
                  "cloud_pushed_at) VALUES (?, ?, 't', 'u', ?, ?, '2024', '2024-01-01 00:00:00')",
                  id, "v" + std::to_string(i), k.stored_cover, d);
            incoming.push_back(item("v" + std::to_string(i), k.incoming_duration, k.incoming_cover));
        }
    });
    script = [&](const std::string&, const std::string&, int) { return incoming; };
    set_hooks();
    // Only new rows are counted, and all of these are known; completed rows don't show in the
    // result.
    EXPECT_EQ(fetch_account(id, 20), 0);
    store::read([&](store::Connection& c) {
        for (size_t i = 0; i < cases.size(); ++i) {
            auto s = c.prepare("SELECT duration_sec, cover_url, cloud_pushed_at FROM items WHERE platform_item_id = ?");
            s.bind(1, "v" + std::to_string(i));
            // In a lambda ASSERT leaves just the lambda, not the test, but that is enough to stop
            // reading from a missing row.
            ASSERT_TRUE(s.step());
            auto d = s.get_opt_int("duration_sec");
            EXPECT_EQ(d ? std::optional<long long>(*d) : std::nullopt, cases[i].want_duration) << "case " << i;
            EXPECT_EQ(s.get_opt_text("cover_url"), cases[i].want_cover) << "case " << i;
            EXPECT_EQ(s.is_null("cloud_pushed_at"), cases[i].requeued) << "case " << i;
        }
    });
    EXPECT_EQ(ev.pushes, 1) << "back-filled rows ask for a push even with no new row";

    // Nothing to complete any more: a further fetch neither changes nor pushes anything.
    store::transact([&](store::Connection& c) { c.run("UPDATE items SET cloud_pushed_at = '2024-02-02 00:00:00'"); });
    EXPECT_EQ(fetch_account(id, 20), 0);
    EXPECT_EQ(ev.pushes, 1);
}

TEST_F(FetchServiceTest, TheFetchLogKeepsTheNewestHundred) {
    std::atomic<int> n{0};
    script = [&](const std::string&, const std::string&, int) -> std::vector<FetchedItem> {
        // Numbers the errors e0 to e104, so that the text alone tells which entries were dropped.
        throw std::runtime_error("e" + std::to_string(n++));
    };
    set_hooks();
    int64_t id = account("cctv", "news");
    for (int i = 0; i < 105; ++i) EXPECT_THROW(fetch_account(id, 10), std::runtime_error);
    auto logs = get_fetch_logs(200);
    // Of 105 entries the oldest five, e0 to e4, are gone. Asking for 200 gets the 100 that are
    // kept.
    ASSERT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs.front().error, "e104");
    EXPECT_EQ(logs.back().error, "e5");
    EXPECT_EQ(get_fetch_logs(3).size(), 3u);
    // The status shows a shorter list, 30 entries, from the same log.
    EXPECT_EQ(get_fetch_status()["recent"].size(), 30u);
}

TEST_F(FetchServiceTest, AFetcherErrorIsRecordedCutAndRaisedAndStoresNothing) {
    // Chinese text of at least 300 characters takes about three times as many bytes, so a cut by
    // bytes would give a different result from a cut at 200 characters and could split one.
    std::string long_error = "解析失败 ";
    while (util::utf8_length(long_error) < 300) long_error += "页面结构变化 ";
    script = [&](const std::string&, const std::string&, int) -> std::vector<FetchedItem> {
        throw std::runtime_error(long_error);
    };
    set_hooks();
    int64_t id = account("zhihu", "someone");
    try {
        fetch_account(id, 10);
        FAIL() << "the fetcher's error must reach the caller";
    } catch (const std::runtime_error& e) {
        // Only the log entry is shortened; the caller gets the full text.
        EXPECT_EQ(std::string(e.what()), long_error);
    }
    auto logs = get_fetch_logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_FALSE(logs[0].ok);
    EXPECT_EQ(logs[0].new_items, 0);
    EXPECT_EQ(util::utf8_length(logs[0].error), 200u);
    EXPECT_EQ(logs[0].error, util::utf8_prefix(long_error, 200));
    EXPECT_FALSE(last_fetched(id).has_value());
    // The running entry must be removed on the error path as well, or the status would show a
    // fetch that is over.
    EXPECT_EQ(get_fetch_status()["in_progress_count"], 0);
    EXPECT_EQ(ev.pushes, 0);
    EXPECT_EQ(gate.free_slots(), 3) << "the slot is given back on failure";
}

TEST_F(FetchServiceTest, LockTimeOutIsRecordedAndRaised) {
    // 50 milliseconds, so that the time-out comes at once instead of after the normal lock wait.
    set_hooks(0.05);
    int64_t id = account("douyin", "u1");
    std::promise<void> held, done;
    std::thread holder([&] {
        // One of three slots is taken, so two are free. The fetch must still wait, because the
        // gate admits one holder per platform and this one holds douyin.
        auto g = gate.enter(5.0, std::string("douyin"));
        held.set_value();
        done.get_future().wait();
    });
    // Waits until the lock is really held; otherwise the fetch could get in first and succeed.
    held.get_future().wait();
    EXPECT_THROW(fetch_account(id, 10), TimeoutError);
    // The holder waits for this signal, so it must come before the join. That is also why the
    // check above is an EXPECT: an ASSERT would leave the thread running.
    done.set_value();
    holder.join();
    auto logs = get_fetch_logs();
    ASSERT_EQ(logs.size(), 1u);
    // Only the beginning is compared, because the number of seconds that follows varies.
    EXPECT_EQ(logs[0].error.rfind("fetch_lock timeout: fetch_lock(platform=douyin) timeout after", 0), 0u)
        << logs[0].error;
    EXPECT_FALSE(last_fetched(id).has_value());
}

TEST_F(FetchServiceTest, StoringIsOneUnitOfWork) {
    int64_t id = account("weibo", "w1");
    // A refused row is treated like a known one; the others still go in.
    store::transact([](store::Connection& c) {
        // RAISE(ABORT) undoes the one insert and leaves the transaction open, so the service can
        // go on with the remaining rows.
        c.exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON items WHEN NEW.platform_item_id = 'v3' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    // Ten items less the refused v3. The refusal doesn't turn the fetch into a failure.
    EXPECT_EQ(fetch_account(id, 10), 9);
    EXPECT_EQ(item_count(id), 9);

    // A failure at the end of the unit (setting last_fetched_at) takes every new row of it back.
    int64_t other = account("weibo", "w2", "Bob");
    store::transact([](store::Connection& c) {
        // The stamp is set in the same transaction as the new rows, so refusing it has to undo
        // inserts that had already gone through.
        c.exec("CREATE TRIGGER refuse_stamp BEFORE UPDATE OF last_fetched_at ON accounts "
               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    });
    EXPECT_THROW(fetch_account(other, 10), store::DbError);
    EXPECT_EQ(item_count(other), 0);
    EXPECT_FALSE(last_fetched(other).has_value());
    // The single entry is that of the first account's fetch.
    EXPECT_EQ(get_fetch_logs().size(), 1u) << "a failed store adds no fetch-log entry";
    EXPECT_EQ(get_fetch_status()["in_progress_count"], 0);
}

TEST_F(FetchServiceTest, LoginWallWords) {
    struct Case {
        const char* text;
        bool wall;
    };
    // Case makes no difference (LOGIN, SignIn, CAPTCHA), and both English and Chinese words count.
    // A bare status code, a time-out or a parse error must not match, since a match would mark a
    // working login as expired.
    for (auto c : {Case{"302 redirect to https://passport.bilibili.com/login", true},
                   Case{"Please LOGIN first", true}, Case{"SignIn required", true}, Case{"please sign in", true},
                   Case{"请先登录", true}, Case{"Challenge page", true}, Case{"needs verification", true},
                   Case{"CAPTCHA shown", true}, Case{"需要验证", true}, Case{"请扫码", true},
                   Case{"user not logged", true}, Case{"server returned status 500", false},
                   Case{"timeout after 30s", false}, Case{"", false}, Case{"解析失败", false}})
        EXPECT_EQ(mentions_login_wall(c.text), c.wall) << c.text;
}

TEST_F(FetchServiceTest, FetchErrorsMarkTheLoginExpiredOnlyBehindALoginWall) {
    std::string redirect = "302 redirect to https://passport.bilibili.com/login?gourl=";
    // Makes the text longer than 120 characters, so the cut of the recorded reason can be seen.
    redirect += std::string(150, 'x');
    std::string error;
    // error is captured by reference, so one script raises both texts, one after the other.
    script = [&](const std::string&, const std::string&, int) -> std::vector<FetchedItem> {
        throw std::runtime_error(error);
    };
    set_hooks();
    int64_t id = account("bilibili", "42");
    error = "server returned status 500";
    EXPECT_THROW(fetch_account(id, 10), std::runtime_error);
    EXPECT_TRUE(ev.expired_copy().empty());
    error = redirect;
    EXPECT_THROW(fetch_account(id, 10), std::runtime_error);
    // The reason is cut to 120 characters; being plain ASCII, the same cut can be made by bytes
    // here.
    EXPECT_EQ(ev.expired_copy(), std::vector<std::string>{"bilibili|" + redirect.substr(0, 120)});
    // A failed fetch neither clears the failure mark nor starts a deep verification; those belong
    // to fetches that returned.
    EXPECT_TRUE(ev.cleared.empty());
    EXPECT_TRUE(ev.deep_verified.empty());
}

TEST_F(FetchServiceTest, TheErrorsTypeDecidesBeforeItsWords) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        bool marks_expired;
    };
    // The first two texts contain no login word, so only their type can lead to a mark. The rest
    // are ordinary errors in which "Sign in" is the one wall phrase.
    const Case cases[] = {
        // A wall the source recognised counts whatever its text says.
        {"login required", [] { throw fetchers::LoginRequired("HTTP 403 on the creator page"); }, true},
        {"blocked", [] { throw fetchers::SourceBlocked("slider puzzle on the creator page"); }, true},
        // Other errors, from outside programs above all, are judged by their words.
        {"outside words", [] { throw std::runtime_error("ERROR: Sign in to confirm you are not a bot"); }, true},
        {"outside failure", [] { throw std::runtime_error("server returned status 500"); }, false},
        {"source failure", [] { throw fetchers::SourceError("page layout changed"); }, false},
        {"time-out", [] { throw TimeoutError("Page.navigate got no answer within 30000 ms"); }, false},
    };
    int64_t id = account("bilibili", "42");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the count below belongs to this case alone.
        ev.expired.clear();
        script = [&c](const std::string&, const std::string&, int) -> std::vector<FetchedItem> {
            c.raise();
            // Needed only to complete the function: each raise throws before this line is reached.
            return {};
        };
        set_hooks();
        EXPECT_THROW(fetch_account(id, 10), std::exception);
        EXPECT_EQ(ev.expired_copy().size(), c.marks_expired ? 1u : 0u);
        // The newest entry is this case's own, since each case adds one at the front.
        auto logs = get_fetch_logs(1);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_FALSE(logs[0].ok);
    }
}

TEST_F(FetchServiceTest, ItemsClearTheFailureMarkAndEmptyResultsAskTheGate) {
    int64_t bili = account("bilibili", "42");
    EXPECT_EQ(fetch_account(bili, 10), 10);
    // Getting items is taken as proof that the login works, so the mark is cleared once per
    // successful fetch.
    EXPECT_EQ(ev.cleared, std::vector<std::string>{"bilibili"});

    script = [](const std::string&, const std::string&, int) { return std::vector<FetchedItem>{}; };
    set_hooks();
    struct Case {
        std::pair<bool, std::string> gate;
        std::string want;
    };
    // With an empty reason the service uses its own text; a reason given by the gate is recorded
    // word for word.
    for (auto c : {Case{{false, ""}, "bilibili|fetched 0 items; cookie invalid"},
                   Case{{false, "no SESSDATA cookie"}, "bilibili|no SESSDATA cookie"}}) {
        ev.expired.clear();
        ev.gate_answer = c.gate;
        EXPECT_EQ(fetch_account(bili, 10), 0);
        EXPECT_EQ(ev.expired_copy(), std::vector<std::string>{c.want});
    }
    // The refusal already settles the question. Only a gate that says yes to an empty fetch leaves
    // a doubt worth verifying.
    EXPECT_EQ(wait_deep_verified(1, 300ms), 0u) << "a refused gate needs no deep verification";
}

TEST_F(FetchServiceTest, EmptyFetchBehindALoginStartsOneDeepVerificationPerHalfHour) {
    script = [](const std::string&, const std::string&, int) { return std::vector<FetchedItem>{}; };
    // The gate keeps its default yes, so the cookie looks valid while the page itself says
    // otherwise. Only the deep verification can find that.
    ev.deep_answer = {"expired", "二维码页面"};
    set_hooks();
    int64_t bili = account("bilibili", "42");
    int64_t yt = account("youtube", "UC1");
    // An empty YouTube fetch must start nothing: the counts below would be one higher if it did.
    EXPECT_EQ(fetch_account(yt, 10), 0);
    EXPECT_EQ(fetch_account(bili, 10), 0);
    ASSERT_EQ(wait_deep_verified(1), 1u);
    EXPECT_EQ(ev.deep_verified[0], "bilibili@deepverify-bili");  // the system cuts thread names to 15 bytes
    // One second short of the half hour; the 2 seconds added later make 1801 since the first
    // verification.
    advance_clock(1799);
    EXPECT_EQ(fetch_account(bili, 10), 0);
    EXPECT_EQ(wait_deep_verified(2, 300ms), 1u) << "within 30 minutes no second verification";
    advance_clock(2);
    EXPECT_EQ(fetch_account(bili, 10), 0);
    EXPECT_EQ(wait_deep_verified(2), 2u);
    // A verification is recorded before its answer returns to the service, so the second mark may
    // come a moment later than the count above shows.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ev.expired_copy().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    // The second mark repeats the first: each completed verification reports again, with a prefix
    // that says where the finding came from.
    EXPECT_EQ(ev.expired_copy(), (std::vector<std::string>{"bilibili|抓0条深度验证: 二维码页面",
                                                           "bilibili|抓0条深度验证: 二维码页面"}));
}

TEST_F(FetchServiceTest, StatusShowsFetchesUnderWayAndDropsStaleOnes) {
    std::promise<void> entered, release;
    auto release_f = release.get_future().share();
    script = [&](const std::string&, const std::string&, int) {
        // A promise can be set only once, so this script is good for a single fetch.
        entered.set_value();
        release_f.wait();
        return items(2);
    };
    set_hooks();
    int64_t id = account("kuaishou", "k1", "Carol");
    // The gate and the fetch state are bound to the test's thread. carry_context takes those
    // bindings along; a plain thread would not see them.
    std::thread t(util::carry_context([&] { fetch_account(id, 10); }));
    // From here on the fetch is inside the script and stays there, so the status can be read
    // without a race.
    entered.get_future().wait();
    auto st = get_fetch_status();
    EXPECT_EQ(st["in_progress_count"], 1);
    EXPECT_EQ(st["max_parallel"], 3);
    ASSERT_EQ(st["in_progress"].size(), 1u);
    EXPECT_EQ(st["in_progress"][0]["account_id"], id);
    EXPECT_EQ(st["in_progress"][0]["platform"], "kuaishou");
    EXPECT_EQ(st["in_progress"][0]["creator_name"], "Carol");
    // The start comes from the clock hook, and the hand-moved clock hasn't changed since, so the
    // values are equal.
    EXPECT_DOUBLE_EQ(st["in_progress"][0]["started_at"].get<double>(), fake_now);
    // A fetch whose thread died is dropped once it is more than 600 s old.
    advance_clock(600);
    // Exactly 600 seconds is still within the limit; 601 is over it.
    EXPECT_EQ(get_fetch_status()["in_progress_count"], 1);
    advance_clock(1);
    EXPECT_EQ(get_fetch_status()["in_progress_count"], 0);
    // Must come before the join, since the fetch waits for it.
    release.set_value();
    t.join();
    st = get_fetch_status();
    EXPECT_EQ(st["in_progress_count"], 0);
    ASSERT_EQ(st["recent"].size(), 1u);
    // Being dropped from the status doesn't cancel a fetch: when it ends after all, it still gets
    // its log entry with both items.
    EXPECT_EQ(st["recent"][0]["new_items"], 2);
}

// Runs fetch_all_accounts with fetchers that report how many fetches overlap, per platform and overall.
struct Overlap {
    std::mutex mu;
    std::condition_variable cv;
    // Fetches inside visit at this moment, and the highest number seen so far, by platform.
    std::map<std::string, int> now, most;
    int total = 0, total_most = 0;
    std::set<std::string> thread_names;

    // Called from the fetch threads. Each counts itself in, updates the peaks, waits for company
    // and counts itself out, all under mu except while it waits.
    std::vector<FetchedItem> visit(const std::string& platform, int wait_for_total) {
        std::unique_lock lk(mu);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        thread_names.insert(name);
        // The count is raised within the same expression, so the peak includes the caller.
        most[platform] = std::max(most[platform], ++now[platform]);
        total_most = std::max(total_most, ++total);
        cv.notify_all();
        // Give the others a chance to come in alongside.
        cv.wait_for(lk, 300ms, [&] { return total >= wait_for_total; });
        --now[platform];
        --total;
        cv.notify_all();
        return items(1);
    }
};

TEST_F(FetchServiceTest, SamePlatformFetchesOneAtATimeDifferentPlatformsTogether) {
    Overlap o;
    script = [&](const std::string& p, const std::string&, int) { return o.visit(p, 3); };
    set_hooks();
    account("douyin", "a");
    account("douyin", "b");
    account("douyin", "c");
    auto r = fetch_all_accounts(10);
    EXPECT_EQ(r.size(), 3u);
    // Three accounts of one platform ran, and no two were ever inside together, although the gate
    // had free slots.
    EXPECT_EQ(o.most["douyin"], 1);

    Overlap o2;
    script = [&](const std::string& p, const std::string&, int) { return o2.visit(p, 3); };
    set_hooks();
    account("weibo", "a");
    account("zhihu", "a");
    fresh_fetch_state();
    // Leaves one Douyin account, so the run has three accounts on three different platforms, as
    // many as the gate has slots.
    store::transact([](store::Connection& c) { c.run("UPDATE accounts SET enabled = 0 WHERE platform = 'douyin' AND platform_uid <> 'a'"); });
    r = fetch_all_accounts(10);
    EXPECT_EQ(r.size(), 3u);
    // The peak equals the gate's three slots, so one fetch of each platform was inside at the same
    // time.
    EXPECT_EQ(o2.total_most, 3);
    // Fetches must run on the named worker threads, not on the caller's.
    for (const auto& n : o2.thread_names) EXPECT_EQ(n.rfind("fetch", 0), 0u) << n;
}

TEST_F(FetchServiceTest, OneFailingAccountGivesMinusOneAndTheOthersGoOn) {
    script = [](const std::string& p, const std::string& uid, int) -> std::vector<FetchedItem> {
        if (uid == "bad") throw std::runtime_error("boom");
        // The ids contain platform and account, so each account brings items that no other has.
        return items(4, p + uid);
    };
    set_hooks();
    int64_t a = account("bilibili", "good1");
    int64_t b = account("weibo", "bad");
    int64_t c = account("cctv", "good2");
    int64_t d = account("tiktok", "good3");
    store::disable_account(d);
    testing::LogCapture logs;
    auto r = fetch_all_accounts(10);
    // The whole map is compared: the failed account is present with -1, and the disabled one has
    // no entry at all, not even a zero.
    EXPECT_EQ(r, (std::map<int64_t, int64_t>{{a, 4}, {b, -1}, {c, 4}}));
    EXPECT_GE(logs.count("ERROR fetch_account " + std::to_string(b) + " failed: boom"), 1u);
    EXPECT_EQ(logs.count("INFO account " + std::to_string(a) + ": inserted 4 new items"), 1u);
}

// A run over many accounts while its own fetch threads keep reading: the write-ahead log must start
// over now and then instead of growing with every page written.
TEST_F(FetchServiceTest, TheWriteAheadLogStaysBoundedOverARunOfManyAccounts) {
    script = [](const std::string&, const std::string& uid, int) {
        std::vector<FetchedItem> out;
        for (int i = 0; i < 10; ++i) {
            auto it = item(uid + "-" + std::to_string(i));
            // 2000 bytes more per title make about 30 MB over 15,000 items, so a log that never
            // starts over would grow well past a small size.
            it.title = std::string(2000, 'x') + it.title;
            out.push_back(it);
        }
        return out;
    };
    testing::seed_accounts(1500);
    // SQLite keeps the write-ahead log next to the database under the same name with "-wal" added.
    const std::filesystem::path wal = roots.db_file().string() + "-wal";
    // An idle connection of the rest of the server stays open over the run, so the log's end is the
    // run's own doing, not SQLite's clean-up at the last close.
    store::Connection elsewhere(roots.db_file());
    std::atomic<bool> done{false};
    std::atomic<uintmax_t> peak{0};
    // The log may grow and shrink many times during the run, so its size is sampled each
    // millisecond; a look at the end alone would miss the peak.
    std::thread sampler([&] {
        while (!done) {
            std::error_code ec;
            // The log may not exist at a given moment. With the error_code form that sample is
            // skipped instead of an exception ending the thread.
            auto n = std::filesystem::file_size(wal, ec);
            if (!ec && n > peak) peak = n;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto results = fetch_all_accounts(10);
    done = true;
    sampler.join();
    std::error_code ec;
    // Measured once more after the sampler has stopped, and used twice: for the peak and for the
    // check that the log ends empty.
    auto last = std::filesystem::file_size(wal, ec);
    if (!ec && last > peak) peak = last;
    EXPECT_EQ(results.size(), 1500u);
    // 1500 accounts with ten items each: the bound on the log must not be bought with lost rows.
    EXPECT_EQ(store::read([](store::Connection& c) {
                  auto s = c.prepare("SELECT COUNT(*) FROM items");
                  s.step();
                  return s.int_at(0);
              }),
              15000);
    EXPECT_LE(peak.load(), uintmax_t{64} * 1024 * 1024) << "peak " << peak.load() / (1024 * 1024) << " MiB";
    // Both a missing file and one of length zero pass.
    EXPECT_EQ(ec ? 0 : last, 0u) << "the run left its log behind";
}

// The workers keep their connections and statements for the whole run: a schema change made in the
// middle of it (here a rule that refuses one item) holds for every account stored after it.
TEST_F(FetchServiceTest, ARunHonoursASchemaChangeMadeWhileItGoesOn) {
    constexpr int ACCOUNTS = 60;
    // calls, changed and fetched_after are shared by the fetch threads and guarded by mu.
    int calls = 0;
    bool changed = false;
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::string> fetched_after;  // "platform/uid" of the fetches begun after the 20th
    script = [&](const std::string& platform, const std::string& uid, int) {
        std::unique_lock lk(mu);
        // The number is taken under mu, so it gives the fetches one definite order across the
        // worker threads.
        int n = ++calls;
        if (n == 20) {
            // mu stays held while the rule is created, so call 21 can't begin before the rule is
            // in the database. It is added in a transaction of its own, between the stores of the
            // running fetches.
            store::transact([](store::Connection& c) {
                c.exec("CREATE TRIGGER refuse_v3 BEFORE INSERT ON items WHEN NEW.platform_item_id = 'v3' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
            });
            changed = true;
            cv.notify_all();
        } else if (n > 20) {
            cv.wait(lk, [&] { return changed; });
            // These fetches return their items only after the change, so their stores must meet
            // the new rule.
            fetched_after.insert(platform + "/" + uid);
        }
        return items(10);
    };
    testing::seed_accounts(ACCOUNTS);
    auto results = fetch_all_accounts(10);
    ASSERT_EQ(results.size(), static_cast<size_t>(ACCOUNTS));
    // Calls 21 to 60 give 40 different keys; fewer would mean that an account was fetched twice or
    // left out.
    ASSERT_EQ(fetched_after.size(), static_cast<size_t>(ACCOUNTS - 20));
    for (int i = 0; i < ACCOUNTS; ++i) {
        const std::string key = testing::seeded_platform(i) + "/" + testing::seeded_uid(i);
        auto a = store::find_account(testing::seeded_platform(i), testing::seeded_uid(i));
        ASSERT_TRUE(a.has_value()) << key;
        if (fetched_after.count(key)) {
            // Ten items less the refused v3. A full 10 would mean that a kept statement still ran
            // under the old schema.
            EXPECT_EQ(results[a->id], 9) << key;
            EXPECT_EQ(item_count(a->id), 9) << key;
        } else {
            // The first 20 fetches may store before or after the change, so 10 and 9 are both
            // right and only the lower bound can be checked.
            EXPECT_GE(results[a->id], 9) << key;
        }
    }
}

}  // namespace
}  // namespace tarnwicket::fetching
