// The fetch contract: the mock source.
// Expected ids are MD5 digests computed outside the code (printf 'bilibili:42:0' | md5sum).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "fetchers/mock_fetcher.h"
#include "support/test_env.h"
#include "util/errors.h"

namespace tarnwicket::fetchers {
namespace {

using namespace std::chrono;

// ---- the mock source ----

system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int us) {
    // tm counts years from 1900 and months from 0, hence the two subtractions.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC whatever the machine's time zone, where mktime would shift
    // them. time_t holds whole seconds, so the microseconds are added afterwards.
    return system_clock::from_time_t(::timegm(&tm)) + microseconds(us);
}

class Mock : public ::testing::Test {
protected:
    // The variable is removed before each test, so the addresses expected below don't depend on
    // the environment the tests are started from.
    void SetUp() override { env_.unset("TARNWICKET_HOST_MAP"); }
    testing::EnvGuard env_;
};

TEST_F(Mock, ItemsAreDerivedFromPlatformAccountAndIndex) {
    const auto t = utc(2024, 3, 15, 8, 0, 0, 123456);
    // The injected clock fixes the times; without one, as in the last test, the fetcher uses the
    // real clock.
    auto items = MockFetcher("bilibili", [&] { return t; }).fetch_recent("42", 3);
    // The hashed index starts at 0 while the number in the title starts at 1. Lengths grow by 30
    // seconds per item from 60, and each item is six hours older than the one before: 08:00,
    // 02:00, then 20:00 the previous day. The id is also part of the page and cover addresses.
    const std::vector<FetchedItem> expected = {
        {"e6f0e3d8ef1a", "[bilibili] 42 模拟内容 #1", "https://example.com/bilibili/42/e6f0e3d8ef1a",
         "https://picsum.photos/seed/e6f0e3d8ef1a/360/240", 60, "2024-03-15T08:00:00.123456+00:00", ""},
        {"37f228fd2e5e", "[bilibili] 42 模拟内容 #2", "https://example.com/bilibili/42/37f228fd2e5e",
         "https://picsum.photos/seed/37f228fd2e5e/360/240", 90, "2024-03-15T02:00:00.123456+00:00", ""},
        {"2a4ff7901b6e", "[bilibili] 42 模拟内容 #3", "https://example.com/bilibili/42/2a4ff7901b6e",
         "https://picsum.photos/seed/2a4ff7901b6e/360/240", 120, "2024-03-14T20:00:00.123456+00:00", ""},
    };
    // An ASSERT, because the loop indexes both lists by the same counter.
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].platform_item_id, expected[i].platform_item_id);
        EXPECT_EQ(items[i].title, expected[i].title);
        EXPECT_EQ(items[i].url, expected[i].url);
        EXPECT_EQ(items[i].cover_url, expected[i].cover_url);
        EXPECT_EQ(items[i].duration_sec, expected[i].duration_sec);
        EXPECT_EQ(items[i].published_at, expected[i].published_at);
    }
}

TEST_F(Mock, WholeSecondTimesCarryNoFractionAndTextAccountIdsAreHashedAsUtf8) {
    // Zero microseconds, to check that no ".000000" is printed.
    const auto t = utc(2025, 1, 1, 3, 4, 5, 0);
    auto items = MockFetcher("weibo", [&] { return t; }).fetch_recent("张三", 2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].platform_item_id, "3e77e64bda7b");
    EXPECT_EQ(items[0].title, "[weibo] 张三 模拟内容 #1");
    // The account id goes into the address as it is, without percent-encoding.
    EXPECT_EQ(items[0].url, "https://example.com/weibo/张三/3e77e64bda7b");
    EXPECT_EQ(items[0].published_at, "2025-01-01T03:04:05+00:00");
    // Six hours before 03:04:05 on 1 January crosses into the previous year.
    EXPECT_EQ(items[1].published_at, "2024-12-31T21:04:05+00:00");
}

TEST_F(Mock, ANonPositiveLimitGivesNothing) {
    // Zero and negative limits give an empty list, not an error and not the default amount.
    EXPECT_TRUE(MockFetcher("cctv").fetch_recent("c", 0).empty());
    EXPECT_TRUE(MockFetcher("cctv").fetch_recent("c", -5).empty());
    EXPECT_EQ(MockFetcher("cctv").fetch_recent("c").size(), 10u);  // the default limit
}

TEST_F(Mock, ALaterFetchKeepsTheIdsAndMovesOnlyTheTimes) {
    auto t = utc(2024, 6, 1, 12, 0, 0, 0);
    // The clock captures t by reference, so moving t below moves the time seen by this same
    // fetcher.
    MockFetcher f("douyin", [&] { return t; });
    auto first = f.fetch_recent("MS4wLjABAAAAx", 4);
    t += minutes(1);
    auto second = f.fetch_recent("MS4wLjABAAAAx", 4);
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    // One id is fixed by value; the loop then only has to show that the second fetch repeats the
    // first.
    EXPECT_EQ(first[0].platform_item_id, "ddd779008b9b");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(second[i].platform_item_id, first[i].platform_item_id);
        EXPECT_EQ(second[i].title, first[i].title);
        EXPECT_EQ(second[i].duration_sec, first[i].duration_sec);
    }
    EXPECT_EQ(first[0].published_at, "2024-06-01T12:00:00+00:00");
    EXPECT_EQ(second[0].published_at, "2024-06-01T12:01:00+00:00");
    // The fourth item is 18 hours back: 12:01 less 18 hours is 18:01 on the day before.
    EXPECT_EQ(second[3].published_at, "2024-05-31T18:01:00+00:00");
}

TEST_F(Mock, WithTheRealClockTimesAreNowAndSixHourStepsInIsoForm) {
    // The fetch is bracketed by two readings, since the exact time it takes from the real clock
    // can't be known.
    const auto before = system_clock::now();
    auto items = MockFetcher("xiaoyuzhou").fetch_recent("abc", 3);
    const auto after = system_clock::now();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].platform_item_id, "4ebe25508dd5");
    const std::regex iso(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{6}))?\+00:00)");
    std::vector<system_clock::time_point> times;
    for (const auto& it : items) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(it.published_at, m, iso)) << it.published_at;
        // A fraction, when there is one, must not be all zeros; whole seconds have to leave it
        // out.
        ASSERT_FALSE(m[7].matched && m[7].str() == "000000") << it.published_at;
        // The fraction group is optional, and stoi throws on an empty text, so it is converted
        // only when it matched.
        times.push_back(utc(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                            std::stoi(m[6]), m[7].matched ? std::stoi(m[7]) : 0));
    }
    // The text carries microseconds only while the clock may be finer, so before is cut to the
    // same unit and one more microsecond is allowed.
    EXPECT_GE(times[0], time_point_cast<microseconds>(before) - microseconds(1));
    EXPECT_LE(times[0], after);
    // Exact equality holds because the steps are taken from a single clock reading, not from one
    // reading per item.
    EXPECT_EQ(times[0] - times[1], hours(6));
    EXPECT_EQ(times[0] - times[2], hours(12));
}

}  // namespace
}  // namespace tarnwicket::fetchers
