// The subscription mirror and the read-state pull against the fake cloud.
#include <gtest/gtest.h>

#include <ctime>

#include "cloud/mirror.h"
#include "cloud_fixture.h"
#include "support/log_capture.h"

namespace tarnwicket {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Compares the client's accounts and read marks with what the fake cloud lists, after a reconcile
// or a read pull. A reconcile takes the cloud's list as the truth: it creates, re-enables or
// disables local accounts, and spares those created very recently. A read pull marks local items
// and stores the time of the newest mark as a cursor in the settings. The helpers set an account's
// age and read the resulting state straight from the store.
struct CloudMirrorTest : testing::LinkedClient {
    // The account's creation time, `ago` seconds before the link's clock.
    void created_ago(int64_t account_id, long long ago) {
        // The age is measured from the link's clock, not the machine's, so that advance() makes
        // the account older as the reconcile sees it. The text is UTC, without zone or T.
        std::time_t t = static_cast<std::time_t>(now.load()) - ago;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        store::transact([&](store::Connection& c) {
            c.run("UPDATE accounts SET created_at = ? WHERE id = ?", std::string(buf), account_id);
            return 0;
        });
    }
    int64_t old_account(const std::string& platform, const std::string& uid, bool enabled = true) {
        int64_t id = account(platform, uid, platform + ":" + uid);
        // An hour is well past the grace period, so such an account can be disabled by the first
        // reconcile.
        created_ago(id, 3600);
        if (!enabled) store::disable_account(id);
        return id;
    }
    // The id must belong to an existing account, as the result is dereferenced unchecked.
    bool enabled(int64_t id) { return store::find_account(id)->enabled; }
    std::optional<store::AccountRow> local(const std::string& platform, const std::string& uid) {
        for (auto& a : store::list_accounts())
            if (a.platform == platform && a.platform_uid == uid) return a;
        return std::nullopt;
    }
    long long cursor() {
        auto doc = shell::settings::load();
        // Before the first pull there is no sync section, and the cursor reads as 0.
        return doc.contains("sync") ? doc["sync"].value("last_read_pull_at", 0LL) : 0;
    }
    bool is_read(int64_t item_id) {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare("SELECT is_read FROM items WHERE id = ?");
            s.bind(1, item_id);
            return s.step() && s.int_at(0) == 1;
        });
    }
};

TEST_F(CloudMirrorTest, ReconcileFollowsTheCloud) {
    testing::LogCapture logs;
    // With no name given, one is built from the platform and the first 8 characters of the id:
    // MS4wLjABAAAA gives douyin-MS4wLjAB.
    cloud.add_subscription("douyin", "MS4wLjABAAAA", "");
    cloud.add_subscription("bilibili", "31415926", "B站UP");
    cloud.add_subscription("weibo", "back", "Returning");
    // An entry without an id cannot be matched to an account and is left out: four are listed,
    // three are counted.
    cloud.add_subscription("zhihu", "", "no id");
    int64_t returning = old_account("weibo", "back", /*enabled=*/false);
    // This account is off already and absent from the cloud, so it must stay off and not be
    // counted as disabled again.
    int64_t still_off = old_account("weibo", "gone-long-ago", /*enabled=*/false);
    int64_t removed = old_account("kuaishou", "removed");
    int64_t fresh = account("kuaishou", "fresh");
    created_ago(fresh, 30);

    ordered_json r = cloud::reconcile_from_saas();
    // Two are added (douyin and bilibili), one is re-enabled (weibo/back) and one disabled
    // (kuaishou/removed); the fresh account is passed over. Comparing the dumps checks the order
    // of the keys too.
    EXPECT_EQ(r.dump(), ordered_json::parse(R"({"ok":true,"total_remote":3,"local_added":2,"local_disabled":1,
        "local_re_enabled":1,"local_re_pushed":0,"message":"云端 3 个订阅·本地新增 2·恢复 1·软删 1"})").dump());
    auto mirrored = local("douyin", "MS4wLjABAAAA");
    ASSERT_TRUE(mirrored.has_value());
    EXPECT_EQ(store::find_creator(mirrored->creator_id)->name, "douyin-MS4wLjAB");
    EXPECT_EQ(mirrored->display_name, "douyin-MS4wLjAB");
    EXPECT_EQ(store::find_creator(local("bilibili", "31415926")->creator_id)->name, "B站UP");
    EXPECT_TRUE(enabled(returning));
    EXPECT_FALSE(enabled(still_off));
    EXPECT_FALSE(enabled(removed));
    EXPECT_TRUE(enabled(fresh)) << "30 s old: within the grace period";
    EXPECT_TRUE(logs.contains("reconcile: mirror created douyin-MS4wLjAB douyin/MS4wLjABAAAA"));
    EXPECT_TRUE(logs.contains("reconcile: re-enabled local weibo/back (SaaS still has it)"));
    EXPECT_TRUE(logs.contains("reconcile: soft-deleted local kuaishou/removed (removed on SaaS)"));

    // Running again at the same time finds nothing to do, so a reconcile can be repeated. The
    // message names only the counts that are not zero.
    EXPECT_EQ(cloud::reconcile_from_saas()["message"], "云端 3 个订阅·无变化");
    // 30 + 90 = 120 s: the account is no longer spared, although nothing changed in the cloud.
    advance(90);
    r = cloud::reconcile_from_saas();
    EXPECT_EQ(r["message"], "云端 3 个订阅·软删 1");
    EXPECT_FALSE(enabled(fresh)) << "two minutes old: disabled";
    // Nothing local is ever deleted.
    EXPECT_TRUE(store::find_account(removed).has_value());
}

TEST_F(CloudMirrorTest, AListWithoutPlatformsDisablesEveryOldAccount) {
    old_account("bilibili", "a");
    old_account("cctv", "b");
    // The reply is readable JSON but has no list of platforms. That is taken as an empty list, not
    // as a failure, so both old accounts are disabled.
    cloud.on(route::SUBSCRIPTIONS, [](const testing::CloudRequest&, httplib::Response& res) {
        res.set_content(R"({"total": 0})", "application/json");
    });
    EXPECT_EQ(cloud::reconcile_from_saas()["message"], "云端 0 个订阅·软删 2");
}

TEST_F(CloudMirrorTest, AnUnreachableCloudChangesNothing) {
    int64_t acc = old_account("bilibili", "keep");
    // No usable list is not the same as an empty one: were these failures read as empty, the
    // hour-old account would be disabled.
    for (auto fault : {CloudFault::http(401), CloudFault::http(500), CloudFault::close(), CloudFault::not_json()}) {
        cloud.fail(route::SUBSCRIPTIONS, fault);
        EXPECT_EQ(cloud::reconcile_from_saas().dump(), R"({"ok":false,"message":"无法连接云端（离线或 token 过期）"})");
        EXPECT_TRUE(enabled(acc));
    }
    cloud.heal_all();
    shell::settings::update_partial({{"cloud_token", ""}});
    EXPECT_FALSE(cloud::is_configured());
    EXPECT_FALSE(cloud::list_remote_subscriptions().has_value());
    // One request for each of the four faults: a failed list is not retried within the call, and
    // without a token none is sent.
    EXPECT_EQ(cloud.count(route::SUBSCRIPTIONS), 4u);
}

TEST_F(CloudMirrorTest, AddAndRemoveCalls) {
    auto added = cloud::push_subscription_add("bilibili", "42", "UP");
    ASSERT_TRUE(added.has_value());
    std::string sid = (*added)["subscription_id"];
    auto rq = cloud.requests_to(route::SUB_ADD).at(0);
    EXPECT_EQ(rq.json(), (json{{"platform", "bilibili"}, {"account_id", "42"}, {"name", "UP"}}));
    EXPECT_EQ(rq.header("X-Tarnwicket-Client-Version"), "0.2.22");
    // The reply for a duplicate carries no subscription id, so a caller that wants to remove it
    // later has to find the id in the cloud's list.
    EXPECT_EQ(cloud::push_subscription_add("bilibili", "42", "UP"), (json{{"already_exists", true}}));
    cloud.fail(route::SUB_ADD, CloudFault::http(500));
    EXPECT_FALSE(cloud::push_subscription_add("bilibili", "43").has_value());
    cloud.heal_all();

    EXPECT_TRUE(cloud::push_subscription_remove(sid));
    EXPECT_TRUE(cloud::push_subscription_remove(sid)) << "a 404 counts as removed";
    cloud.fail(route::SUB_DELETE, CloudFault::http(500));
    // Unlike a 404, a server error or a broken connection leaves it open whether the subscription
    // is gone, so the call reports false.
    EXPECT_FALSE(cloud::push_subscription_remove("sub-x"));
    cloud.fail(route::SUB_DELETE, CloudFault::close());
    EXPECT_FALSE(cloud::push_subscription_remove("sub-x"));
    cloud.heal_all();

    // Removing by account finds the subscription id in the cloud's list.
    cloud.add_subscription("douyin", "d1", "D");
    cloud::push_subscription_remove_account("douyin", "d1");
    EXPECT_TRUE(cloud.subscriptions().empty());
}

TEST_F(CloudMirrorTest, ReadPullAppliesMarksAndMovesTheCursor) {
    int64_t acc = account("douyin", "MS4wLjAB");
    int64_t a = item(acc, "a");
    int64_t b = item(acc, "b");
    // Account id and item id equal those of the first douyin item, so a match that ignored the
    // platform would mark this one as well.
    int64_t other = item(account("bilibili", "MS4wLjAB", "Other"), "a");
    cloud.add_read_mark({{"platform", "douyin"}, {"account_id", "MS4wLjAB"}, {"external_id", "a"}, {"read_at", 100}});
    cloud.add_read_mark({{"platform", "douyin"}, {"account_id", "MS4wLjAB"}, {"external_id", "b"}, {"read_at", 250}});
    cloud.add_read_mark({{"platform", "douyin"}, {"account_id", "MS4wLjAB"}, {"external_id", "unknown"}, {"read_at", 200}});

    // All three marks count as pulled, but only two have a local item. The unknown one is no
    // error.
    EXPECT_EQ(cloud::pull_read_status(0).dump(), R"({"ok":true,"pulled":3,"marked_local":2})");
    EXPECT_TRUE(is_read(a));
    EXPECT_TRUE(is_read(b));
    EXPECT_FALSE(is_read(other)) << "same item id on another platform";
    // The cursor is the largest read_at, not that of the last mark added, which was 200.
    EXPECT_EQ(cursor(), 250);
    auto rq = cloud.requests_to(route::READ_SINCE).at(0);
    EXPECT_EQ(rq.param("since"), "0");
    EXPECT_EQ(rq.param("limit"), "1000");

    // Nothing newer: the cursor stays.
    EXPECT_EQ(cloud::pull_read_status(250).dump(), R"({"ok":true,"pulled":0,"marked_local":0})");
    EXPECT_EQ(cursor(), 250);

    cloud.fail(route::READ_SINCE, CloudFault::http(503));
    // The failure is returned as a message with the status, not thrown.
    EXPECT_EQ(cloud::pull_read_status(250).dump(), R"({"ok":false,"message":"HTTP 503"})");
    cloud.heal_all();
    shell::settings::update_partial({{"cloud_token", ""}});
    EXPECT_EQ(cloud::pull_read_status(250).dump(), R"({"ok":false,"message":"未连接 SaaS"})");
}

TEST_F(CloudMirrorTest, AMarkWithoutItsItemDoesNotBlockLaterPulls) {
    testing::LogCapture logs;
    int64_t acc = account("weibo", "w");
    int64_t good = item(acc, "good");
    int64_t later = item(acc, "later");
    // This mark names no item and also has the latest time, so it decides where the cursor ends
    // up.
    cloud.add_read_mark({{"platform", "weibo"}, {"account_id", "w"}, {"read_at", 300}});
    cloud.add_read_mark({{"platform", "weibo"}, {"account_id", "w"}, {"external_id", "good"}, {"read_at", 120}});
    ordered_json r = cloud::pull_read_status(0);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["marked_local"], 1);
    EXPECT_EQ(r["skipped_invalid"], 1);
    EXPECT_TRUE(is_read(good));
    // The cursor moves past the skipped mark at 300, not just to the applied one at 120. Otherwise
    // the same bad mark would come back with every pull.
    EXPECT_EQ(cursor(), 300);
    EXPECT_TRUE(logs.contains("read pull: mark without platform, account_id or external_id skipped"));

    // The next pull goes on from there.
    cloud.add_read_mark({{"platform", "weibo"}, {"account_id", "w"}, {"external_id", "later"}, {"read_at", 400}});
    // Asking from 300 returns only the mark at 400. No mark was skipped this time, so the answer
    // has no skipped_invalid field.
    EXPECT_EQ(cloud::pull_read_status(cursor()).dump(), R"({"ok":true,"pulled":1,"marked_local":1})");
    EXPECT_TRUE(is_read(later));
    EXPECT_EQ(cursor(), 400);
}

}  // namespace
}  // namespace tarnwicket
