// Item push against the fake cloud: the payload of one row, the sharing preference, the queue with
// its back-off, transient failures and poison isolation, and the throttled push after a fetch.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Drives the item push from local rows to the fake cloud and checks both ends: pushed() and
// queued() for the local marks, reported() for what the cloud took in. An item is found there
// under "platform/uid/external_id", and one the cloud never accepted gives a null value. Most
// tests queue items, arrange a cloud answer and call push_pending_to_cloud, whose result tells
// success, missing configuration, back-off, transient failure and poison apart. Time is moved with
// advance(), so back-off and cache periods pass without real waiting.
struct CloudPushTest : testing::LinkedClient {
    json reported(const std::string& platform, const std::string& uid, const std::string& external_id) {
        auto all = cloud.reported();
        auto it = all.find(platform + "/" + uid + "/" + external_id);
        return it == all.end() ? json() : it->second;
    }
};

// One stored text goes to one of two payload fields, chosen by its source: "subtitle" fills
// subtitle_text, the other sources here fill transcript_text, and the unused field is an empty
// string. The source is sent in lower case, so "ASR_PACK" goes out as "asr_pack". A missing text
// or source becomes an empty string, not null.
TEST(CloudPayload, RowsMapToTheReportPayload) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        std::optional<std::string> source;
        std::string subtitle_text;
        std::string transcript_text;
        std::string source_sent;
    };
    std::vector<Case> cases = {
        {"subtitle", "字幕文本", "subtitle", "字幕文本", "", "subtitle"},
        {"asr", "识别文本", "asr", "", "识别文本", "asr"},
        {"capitals", "pack text", "ASR_PACK", "", "pack text", "asr_pack"},
        {"shared", "共享文本", "cloud_shared", "", "共享文本", "cloud_shared"},
        {"shared but empty", "", "cloud_shared", "", "", "cloud_shared"},
        {"nothing", std::nullopt, std::nullopt, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloud::PushRow r;
        r.platform = "douyin";
        r.platform_uid = "MS4wLjAB";
        r.platform_item_id = "7300";
        r.transcript_text = c.text;
        r.transcript_source = c.source;
        ordered_json p = cloud::row_to_push_payload(r);
        EXPECT_EQ(p["subtitle_text"], c.subtitle_text);
        EXPECT_EQ(p["transcript_text"], c.transcript_text);
        EXPECT_EQ(p["transcript_source"], c.source_sent);
    }

    cloud::PushRow r;
    r.platform = "bilibili";
    r.platform_uid = "31415926";
    r.platform_item_id = "BV1xx";
    r.published_at = "2024-06-03T05:25:46Z";
    r.creator_name = "老番茄";
    ordered_json p = cloud::row_to_push_payload(r);
    // Comparing whole dumps of ordered JSON pins the key set and the key order as well as the
    // values. Parsing the expected text first removes the line breaks and indentation of the raw
    // string. Fields never set on the row appear as "" or 0 and are not left out.
    EXPECT_EQ(p.dump(), ordered_json::parse(R"({"platform":"bilibili","account_id":"31415926","external_id":"BV1xx",
        "title":"","url":"","cover":"","duration_sec":0,"author_name":"老番茄","summary":"","subtitle_text":"",
        "transcript_text":"","transcript_source":"","published_at":1717392346,"creator_name":"老番茄",
        "creator_avatar":""})").dump());
    // A duration explicitly set to 0 gives the same output as an unset one.
    r.duration_sec = 0;
    EXPECT_EQ(cloud::row_to_push_payload(r)["duration_sec"], 0);
    r.duration_sec = 95;
    EXPECT_EQ(cloud::row_to_push_payload(r)["duration_sec"], 95);
}

// A time without a zone is read as UTC, and an offset, with or without its colon, is subtracted:
// 13:25:46+08:00 is 05:25:46 UTC. Fractions are dropped, not rounded, so .987 stays in second 46.
// A bare date means midnight, 1717372800, which is 19546 seconds (5 h 25 min 46 s) before the
// other value. Text that does not parse in full, or names an impossible date such as February 30,
// gives 0.
TEST(CloudPayload, PublishTimesBecomeUnixSeconds) {
    std::vector<std::pair<std::string, long long>> cases = {
        {"2024-06-03T05:25:46Z", 1717392346},
        {"2024-06-03T05:25:46", 1717392346},
        {"2024-06-03 05:25:46", 1717392346},
        {"2024-06-03T13:25:46+08:00", 1717392346},
        {"2024-06-03T13:25:46+0800", 1717392346},
        {"2024-06-03T05:25:46.987Z", 1717392346},
        {"2024-06-03", 1717372800},
        {"", 0},
        {"yesterday", 0},
        {"2024-13-03T05:25:46Z", 0},
        {"2024-02-30", 0},
        {"2024-06-03T05:25:46Zjunk", 0},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(cloud::iso_to_unix(text), want) << text;
}

TEST_F(CloudPushTest, QueueDrainsOldestFirstAndIsMarked) {
    testing::LogCapture logs;
    int64_t acc = account("bilibili", "31415926");
    // The newer item is stored first, so insertion order alone could not produce the expected
    // queue order.
    int64_t newer = item(acc, "b", "2024-06-05T00:00:00Z");
    int64_t older = item(acc, "a", "2024-06-01T00:00:00Z");
    auto rows = cloud::list_pending_push_items(10);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, older);

    // A limit of 1 with two items waiting shows that the order decides which one is sent and that
    // the other stays unmarked.
    ordered_json r = cloud::push_pending_to_cloud(1);
    EXPECT_EQ(r["pushed"], 1);
    EXPECT_EQ(r["skipped_no_config"], false);
    EXPECT_EQ(r["cloud_response"]["ok"], true);
    EXPECT_EQ(r["cloud_response"]["created"], 1);
    EXPECT_TRUE(pushed(older));
    EXPECT_FALSE(pushed(newer));
    auto rq = cloud.requests_to(route::REPORT).at(0);
    EXPECT_EQ(rq.header("Authorization"), "Bearer " + cloud.token());
    EXPECT_EQ(rq.header("X-Tarnwicket-Client-Version"), "0.2.22");
    EXPECT_EQ(rq.header("Content-Type"), "application/json");

    EXPECT_EQ(cloud::push_pending_to_cloud(50)["pushed"], 1);
    EXPECT_EQ(queued(), 0);
    // An empty queue is told apart from a missing configuration: cloud_response is null because
    // nothing was sent, while skipped_no_config stays false.
    EXPECT_EQ(cloud::push_pending_to_cloud(50).dump(), R"({"pushed":0,"cloud_response":null,"skipped_no_config":false})");
    EXPECT_TRUE(logs.contains("cloud push: 1 items sent, server created=1 updated=0 skipped=0 (marked=1)"));
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(cloud.token()), std::string::npos) << l;
}

TEST_F(CloudPushTest, SharingOffBlanksOnlyTheTranscript) {
    testing::LogCapture logs;
    // Set before the first push, because the client keeps the preference it reads then.
    cloud.set_me({{"transcript_share_enabled", false}});
    int64_t acc = account("douyin", "MS4wLjAB");
    item(acc, "asr1", "2024-06-03T05:25:46Z", "私密识别", "asr");
    item(acc, "sub1", "2024-06-03T05:25:46Z", "公开字幕", "subtitle");
    // Both items count as pushed: sharing off blanks the recognised text but does not hold the
    // item back. The subtitle text still goes out, which is why the log speaks of 1 item.
    EXPECT_EQ(cloud::push_pending_to_cloud(50)["pushed"], 2);
    EXPECT_EQ(reported("douyin", "MS4wLjAB", "asr1")["transcript_text"], "");
    EXPECT_EQ(reported("douyin", "MS4wLjAB", "sub1")["subtitle_text"], "公开字幕");
    EXPECT_TRUE(logs.contains("transcript_share OFF — stripped transcript_text from 1 items"));

    // Sharing merely not mentioned sends the text.
    renew_link();
    cloud.set_me({{"plan", "free"}});
    item(acc, "asr2", "2024-06-03T05:25:46Z", "识别二", "asr");
    cloud::push_pending_to_cloud(50);
    EXPECT_EQ(reported("douyin", "MS4wLjAB", "asr2")["transcript_text"], "识别二");
}

TEST_F(CloudPushTest, ItemsOfSubscriptionsTheCloudDoesNotKnowStayQueued) {
    // The cloud now turns down items whose subscription it lacks, while still answering the batch
    // as a whole.
    cloud.require_subscription(true);
    cloud.add_subscription("bilibili", "known");
    int64_t known = item(account("bilibili", "known"), "k1");
    int64_t unknown = item(account("bilibili", "stranger", "Other"), "u1");
    ordered_json r = cloud::push_pending_to_cloud(50);
    // Marking goes item by item, not by batch: only the item the cloud took leaves the queue.
    EXPECT_EQ(r["pushed"], 1);
    EXPECT_TRUE(pushed(known));
    EXPECT_FALSE(pushed(unknown));

    // Once the subscription reaches the cloud, the next run reports it.
    cloud.add_subscription("bilibili", "stranger");
    EXPECT_EQ(cloud::push_pending_to_cloud(50)["pushed"], 1);
    EXPECT_TRUE(pushed(unknown));
}

TEST_F(CloudPushTest, ARejectedBatchIsolatesThePoisonItem) {
    testing::LogCapture logs;
    int64_t acc = account("weibo", "u1");
    int64_t a = item(acc, "a", "2024-06-01T00:00:00Z");
    int64_t b = item(acc, "b", "2024-06-02T00:00:00Z");
    int64_t c = item(acc, "c", "2024-06-03T00:00:00Z");
    cloud.reject_external_ids({"b"});
    // The cloud refuses the whole batch with 422 because of "b". The client then sends the three
    // items one at a time, so "a" and "c" get through and "b" is identified as the poison: 2
    // pushed, 1 skipped.
    ordered_json r = cloud::push_pending_to_cloud(50);
    EXPECT_EQ(r.dump(), R"({"pushed":2,"cloud_response":null,"poison_skipped":1})");
    EXPECT_TRUE(pushed(a));
    // Marked although the cloud never took it. A refusal of the item on its own is final, and left
    // in the queue it would spoil every later batch that contained it.
    EXPECT_TRUE(pushed(b));
    EXPECT_TRUE(pushed(c));
    EXPECT_FALSE(reported("weibo", "u1", "a").is_null());
    EXPECT_TRUE(reported("weibo", "u1", "b").is_null());
    EXPECT_FALSE(reported("weibo", "u1", "c").is_null());
    // The batch, then each item alone, in queue order.
    auto rqs = cloud.requests_to(route::REPORT);
    // One batch plus three single sends.
    ASSERT_EQ(rqs.size(), 4u);
    EXPECT_EQ(rqs[1].json()["items"][0]["external_id"], "a");
    EXPECT_EQ(rqs[3].json()["items"][0]["external_id"], "c");
    EXPECT_TRUE(logs.contains("cloud push batch rejected (422) → 逐条隔离重发 3 条"));
    EXPECT_TRUE(logs.contains("cloud push: 1 条 payload 被 SaaS 拒（终态跳过，避免堵队列）: ids=[" + std::to_string(b) + "]"));
}

TEST_F(CloudPushTest, IsolationLeavesTransientFailuresQueuedAndStopsOnAuth) {
    int64_t acc = account("weibo", "u1");
    int64_t a = item(acc, "a", "2024-06-01T00:00:00Z");
    int64_t b = item(acc, "b", "2024-06-02T00:00:00Z");
    int64_t c = item(acc, "c", "2024-06-03T00:00:00Z");
    // The batch is refused, "a" alone meets a 503, "b" alone a 401: "c" is never tried.
    int n = 0;
    cloud.on(route::REPORT, [&](const testing::CloudRequest&, httplib::Response& res) {
        int codes[] = {422, 503, 401};
        res.status = n < 3 ? codes[n] : 200;
        ++n;
        res.set_content(R"({"detail":"x"})", "application/json");
    });
    ordered_json r = cloud::push_pending_to_cloud(50);
    EXPECT_EQ(r["pushed"], 0);
    // Poison means the item itself was refused. A 503 says nothing about the item and a 401
    // concerns the client, so neither "a" nor "b" may be marked and lost.
    EXPECT_EQ(r["poison_skipped"], 0);
    EXPECT_FALSE(pushed(a));
    EXPECT_FALSE(pushed(b));
    EXPECT_FALSE(pushed(c));
    EXPECT_EQ(cloud.count(route::REPORT), 3u);
    // The 401 met during isolation starts the same 1800-second back-off as one met by a whole
    // batch.
    EXPECT_EQ(cloud::push_backoff_until(), now.load() + 1800);
    EXPECT_TRUE(cloud::snapshot().auth_failed);
}

TEST_F(CloudPushTest, AfterAnAuthFailureNothingReachesTheCloudFor1800Seconds) {
    testing::LogCapture logs;
    item(account("zhihu", "z1"), "q1");
    // Changes the token the cloud accepts while the client still holds the old one, so the next
    // push is answered with 401.
    cloud.set_token("the-cloud-revoked-ours");
    ordered_json r = cloud::push_pending_to_cloud(50);
    EXPECT_EQ(r.dump(), R"({"pushed":0,"cloud_response":null,"auth_error":true})");
    auto h = cloud::snapshot();
    EXPECT_TRUE(h.auth_failed);
    EXPECT_EQ(h.last_error, "推送 HTTP 401");
    EXPECT_TRUE(logs.contains("items push: auth/forbidden (401) — 需重新绑定客户端"));
    EXPECT_TRUE(logs.contains("cloud push auth failed (401) → 退避 1800s，等重新绑定客户端"));

    size_t seen = cloud.requests().size();
    // The steps add up to 1 + 600 + 1198 = 1799 seconds, the last whole second inside the
    // back-off. The request total taken before the loop proves that no route at all is called
    // meanwhile, not just the report.
    for (double step : {1.0, 600.0, 1198.0}) {
        advance(step);
        EXPECT_EQ(cloud::push_pending_to_cloud(50).dump(), R"({"pushed":0,"cloud_response":null,"backoff":true})");
    }
    EXPECT_EQ(cloud.requests().size(), seen);

    // Re-bound: once the back-off is over the next run goes through.
    shell::settings::update_partial({{"cloud_token", "the-cloud-revoked-ours"}});
    // 1799 + 2 = 1801 seconds, just past the end of the back-off.
    advance(2);
    EXPECT_EQ(cloud::push_pending_to_cloud(50)["pushed"], 1);
    EXPECT_EQ(queued(), 0);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("the-cloud-revoked-ours"), std::string::npos) << l;
}

// Each fault is met twice, first by push_items, which names its kind, and then by
// push_pending_to_cloud, which reduces it to "transient". Status is 0 when no HTTP answer arrived,
// while a 200 whose body is not JSON keeps its 200. Unlike an auth failure, none of these sets a
// back-off, so the run right after heal_all succeeds.
TEST_F(CloudPushTest, TransientFailuresMarkNothingAndTheNextRunRetries) {
    struct Case {
        const char* name;
        CloudFault fault;
        std::string kind;
        long status;
    };
    std::vector<Case> cases = {
        {"500", CloudFault::http(500), "server_error", 500},
        {"closed mid-answer", CloudFault::close(), "network", 0},
        {"not JSON", CloudFault::not_json(), "bad_body", 200},
        {"hung, then dropped", CloudFault::hang_for(1500ms), "network", 0},
    };
    int64_t acc = account("kuaishou", "k1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t id = item(acc, std::string("t-") + c.name);
        cloud.fail(route::REPORT, c.fault);
        // Every round ends with its item pushed, so the first pending row is the one just added.
        std::vector<ordered_json> one{cloud::row_to_push_payload(cloud::list_pending_push_items(1).at(0))};
        ordered_json tagged = cloud::push_items(one);
        // The outer parentheses are needed: the preprocessor splits macro arguments at commas
        // inside braces, though not at those inside parentheses.
        EXPECT_EQ(tagged.dump(), (ordered_json{{"ok", false}, {"kind", c.kind}, {"status", c.status}}.dump()));
        EXPECT_EQ(cloud::push_pending_to_cloud(50).dump(), R"({"pushed":0,"cloud_response":null,"transient":true})");
        EXPECT_FALSE(pushed(id));
        EXPECT_EQ(cloud::push_backoff_until(), 0);
        cloud.heal_all();
        EXPECT_EQ(cloud::push_pending_to_cloud(50)["pushed"], 1);
        EXPECT_TRUE(pushed(id));
    }
}

TEST_F(CloudPushTest, WithoutATokenNothingIsSent) {
    testing::LogCapture logs;
    int64_t id = item(account("cctv", "col"), "n1");
    shell::settings::update_partial({{"cloud_token", ""}});
    EXPECT_EQ(cloud::push_pending_to_cloud(50).dump(), R"({"pushed":0,"cloud_response":null,"skipped_no_config":true})");
    EXPECT_FALSE(pushed(id));
    // Not even the preferences are asked for without a token.
    EXPECT_EQ(cloud.requests().size(), 0u);
    EXPECT_TRUE(logs.contains("cloud_endpoint / cloud_token not configured; skipping items push"));
    std::vector<ordered_json> none;
    // An empty batch succeeds with zero counts even though no token is set, so it never gets as
    // far as the configuration check.
    EXPECT_EQ(cloud::push_items(none).dump(), R"({"ok":true,"created":0,"updated":0,"skipped":0})");
}

TEST_F(CloudPushTest, PreferencesAreAskedOnceIn300Seconds) {
    int64_t acc = account("bilibili", "p");
    // Pushes run at 0, 100 and 200 seconds and share one preference request. The clock then stands
    // at 300, and one more second makes the push at 301 ask again. A new item each round gives
    // every push something to send.
    for (int i = 0; i < 3; ++i) {
        item(acc, "p" + std::to_string(i));
        cloud::push_pending_to_cloud(50);
        advance(100);
    }
    EXPECT_EQ(cloud.count(route::ME), 1u);
    advance(1);
    item(acc, "p9");
    cloud::push_pending_to_cloud(50);
    EXPECT_EQ(cloud.count(route::ME), 2u);
}

TEST_F(CloudPushTest, FetchesFiveSecondsApartStartOneInstantPush) {
    testing::LogCapture logs;
    int64_t acc = account("youtube", "UC1");
    item(acc, "v1");
    cloud::trigger_instant_push();
    advance(5);
    item(acc, "v2");
    cloud::trigger_instant_push();
    ASSERT_TRUE(cloud.wait_for(route::REPORT, 1, 5s));
    tarnwicket::testing::eventually([&] { return logs.contains("instant push after fetch:"); });
    // A second push would show up only after a while and its absence gives no signal, so the test
    // waits a fixed real time before counting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cloud.count(route::REPORT), 1u);
    EXPECT_EQ(logs.count("instant push after fetch:"), 1u);

    // Ten seconds after the first, the next fetch starts another.
    advance(5);
    item(acc, "v3");
    cloud::trigger_instant_push();
    ASSERT_TRUE(cloud.wait_for(route::REPORT, 2, 5s));
    // Items are marked after the cloud has answered, so seeing the request arrive is not enough.
    tarnwicket::testing::eventually([&] { return queued() == 0; });
    EXPECT_EQ(queued(), 0);
}

TEST_F(CloudPushTest, AccountLookupAndRecentItemsForTheWorker) {
    int64_t acc = account("douyin", "MS4wLjAB", "小明");
    item(acc, "old", "2024-01-01T00:00:00Z");
    item(acc, "mid", "2024-02-01T00:00:00Z");
    item(acc, "new", "2024-03-01T00:00:00Z");
    // An empty list is accepted, and the reads below still find every item they expect.
    cloud::mark_items_pushed({});
    // With a limit of 2 out of 3 the newest come first and "old" is cut off. The creator name is
    // taken from the account.
    auto recent = cloud::recent_items_for_account_push(acc, 2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["external_id"], "new");
    EXPECT_EQ(recent[1]["external_id"], "mid");
    EXPECT_EQ(recent[0]["creator_name"], "小明");

    auto found = cloud::find_account("douyin", "MS4wLjAB");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->id, acc);
    EXPECT_EQ(found->platform_uid, "MS4wLjAB");
    EXPECT_TRUE(found->enabled);
    // Platform and uid must both match: the same uid under another platform finds nothing.
    EXPECT_FALSE(cloud::find_account("douyin", "nobody").has_value());
    EXPECT_FALSE(cloud::find_account("bilibili", "MS4wLjAB").has_value());
}

}  // namespace
}  // namespace tarnwicket
