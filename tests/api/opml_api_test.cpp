// Subscription lists between readers: OPML exported by one real tarnwicket-server and imported into a
// fresh one recreates the subscriptions, and a second import adds nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "api/opml_api.h"
#include "support/fake_cloud.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

// Sends one request and returns its body as JSON, and the tests here reach the server mostly
// through it. GET goes through http_get, so body and type are ignored for it; other methods pass
// both on. A status other than want is recorded as a non-fatal failure, so the test goes on with
// whatever was answered.
json call(testing::ServerProcess& s, const std::string& method, const std::string& path, const std::string& body,
          int want = 200, const std::string& type = "application/json") {
    auto a = method == "GET" ? testing::http_get(s.port(), path) : testing::http_send(s.port(), method, path, body, type);
    EXPECT_EQ(a.status, want) << method << " " << path << " -> " << a.body;
    try {
        return json::parse(a.body);
    } catch (...) {
        // A body that is not JSON comes back as one JSON string holding the raw text. contains()
        // is false on such a value, and indexing it by key throws type_error.
        return json(a.body);
    }
}

// The subscriptions as (creator name, platform, account id, display name, enabled).
std::set<std::tuple<std::string, std::string, std::string, std::string, bool>> subscriptions(testing::ServerProcess& s) {
    // Ids are local to one server, so each account is joined to its creator's name here and the
    // ids stay out of the result. That is what makes the lists of two servers comparable.
    std::map<int64_t, std::string> names;
    for (const auto& c : call(s, "GET", "/api/creators", "")) names[c["id"].get<int64_t>()] = c["name"];
    // A set ignores the order in which accounts are listed, which may differ between the exporting
    // and the importing server.
    std::set<std::tuple<std::string, std::string, std::string, std::string, bool>> out;
    // An account whose creator is not listed gets an empty name through operator[], and so shows
    // up as a difference in the comparison.
    for (const auto& a : call(s, "GET", "/api/accounts", ""))
        out.insert({names[a["creator_id"].get<int64_t>()], a["platform"], a["platform_uid"], a["display_name"],
                    a["enabled"].get<bool>()});
    return out;
}

// Alice gets two accounts and the second creator one. The names and one account id hold an
// ampersand, angle brackets, a double quote and non-ASCII text, so the round trip depends on XML
// escaping in both directions.
TEST(OpmlApi, ExportedListRecreatesTheSubscriptionsAndASecondImportAddsNothing) {
    testing::ServerProcess from;
    int64_t alice = call(from, "POST", "/api/creators", json{{"name", "Alice & <Co>"}}.dump())["id"];
    int64_t bob = call(from, "POST", "/api/creators", json{{"name", "老鲍"}}.dump())["id"];
    call(from, "POST", "/api/creators/" + std::to_string(alice) + "/accounts",
         json{{"platform", "bilibili"}, {"platform_uid", "42"}, {"display_name", "Alice B"}}.dump());
    // No display_name is sent for this account or the next, so the comparison of both servers also
    // covers what is stored in that case.
    call(from, "POST", "/api/creators/" + std::to_string(alice) + "/accounts",
         json{{"platform", "youtube"}, {"platform_uid", "UCabcdefghijklmnopqrstuv"}}.dump());
    call(from, "POST", "/api/creators/" + std::to_string(bob) + "/accounts",
         json{{"platform", "weibo"}, {"platform_uid", "7\"8"}}.dump());

    // Uses http_get directly because the header and the unparsed body are needed; the same body is
    // what gets imported below.
    auto exported = testing::http_get(from.port(), "/api/opml/export");
    ASSERT_EQ(exported.status, 200);
    EXPECT_EQ(exported.headers["Content-Type"], "text/x-opml; charset=utf-8");
    EXPECT_NE(exported.body.find("htmlUrl=\"https://space.bilibili.com/42\""), std::string::npos) << exported.body;
    EXPECT_NE(exported.body.find("htmlUrl=\"https://www.youtube.com/channel/UCabcdefghijklmnopqrstuv\""),
              std::string::npos);
    // Reads the export in process before any import, so a document that does not hold three
    // entries stops the test here. The ASSERT on parsed must come before it is dereferenced.
    std::string error;
    auto parsed = api::parse_opml(exported.body, error);
    ASSERT_TRUE(parsed) << error;
    ASSERT_EQ(parsed->size(), 3u);

    testing::ServerProcess to;
    json first = call(to, "POST", "/api/opml/import", exported.body, 200, "text/x-opml");
    EXPECT_EQ(first["added"].size(), 3u) << first.dump();
    EXPECT_EQ(first["skipped"].size(), 0u);
    EXPECT_EQ(first["refused"].size(), 0u);
    // Taken once from the exporting server and used again after the second import, so both states
    // are held against the same list.
    auto want = subscriptions(from);
    EXPECT_EQ(subscriptions(to), want);
    EXPECT_EQ(call(to, "GET", "/api/creators", "").size(), 2u);  // Alice's two accounts under one creator

    // Same body, same server: all three entries move from added to skipped. The creator count
    // stays at 2, so skipped entries leave no extra creators behind.
    json second = call(to, "POST", "/api/opml/import", exported.body, 200, "text/x-opml");
    EXPECT_EQ(second["added"].size(), 0u) << second.dump();
    EXPECT_EQ(second["skipped"].size(), 3u);
    EXPECT_EQ(subscriptions(to), want);
    EXPECT_EQ(call(to, "GET", "/api/creators", "").size(), 2u);
}

// Eight outlines go in: two are added, one is skipped and three are refused. The remaining two,
// Videos and Just a folder, are plain groups and appear in none of the lists.
TEST(OpmlApi, OtherReadersListsAreReadAndWhatCannotBeASubscriptionIsRefused) {
    testing::ServerProcess s;
    const std::string doc = R"(<?xml version="1.0"?>
<opml version="1.0"><head><title>from another reader</title></head><body>
  <outline text="Videos">
    <outline text="Some uploader" type="rss" htmlUrl="https://space.bilibili.com/777" xmlUrl="https://example.invalid/a.xml"/>
    <outline text="A blog" type="rss" xmlUrl="https://example.invalid/blog.xml" htmlUrl="https://example.invalid/"/>
  </outline>
  <outline text="Zed" platform="zhihu" accountId="zed"/>
  <outline text="Twice" platform="zhihu" accountId="zed"/>
  <outline text="Nowhere" platform="myspace" accountId="1"/>
  <outline text="No id" platform="weibo"/>
  <outline text="Just a folder"/>
</body></opml>)";
    json r = call(s, "POST", "/api/opml/import", doc, 200, "text/xml");
    ASSERT_EQ(r["added"].size(), 2u) << r.dump();
    // This entry has no platform or accountId attribute. Both values come from its htmlUrl:
    // space.bilibili.com/777 gives bilibili and 777.
    EXPECT_EQ(r["added"][0]["platform"], "bilibili");
    EXPECT_EQ(r["added"][0]["platform_uid"], "777");
    EXPECT_EQ(r["added"][0]["creator"], "Some uploader");
    EXPECT_EQ(r["added"][1]["creator"], "Zed");
    ASSERT_EQ(r["skipped"].size(), 1u);
    // Twice repeats the platform and id of Zed, so a duplicate within one document is skipped too,
    // and it is reported under its own text.
    EXPECT_EQ(r["skipped"][0]["creator"], "Twice");
    ASSERT_EQ(r["refused"].size(), 3u);
    // Refused entries keep document order: A blog, whose addresses give no platform, then Nowhere,
    // then No id.
    EXPECT_EQ(r["refused"][0]["text"], "A blog");
    EXPECT_EQ(r["refused"][1]["reason"], "unsupported platform: myspace");
    EXPECT_EQ(r["refused"][2]["reason"], "no account id given");
    EXPECT_EQ(call(s, "GET", "/api/accounts", "").size(), 2u);
    EXPECT_EQ(call(s, "GET", "/api/creators", "").size(), 2u);  // nothing left behind for refused ones
}

TEST(OpmlApi, ABodyThatIsNotOpmlAnswers422AndChangesNothing) {
    testing::ServerProcess s;
    // The last two bodies hold a complete outline besides their entity declarations, so they would
    // add weibo accounts 1 and 2 if the declarations were let through. The second entity would
    // expand to ten times ten letters, 100 in all.
    const std::string bad[] = {
        "",
        "not xml at all",
        "<opml><body><outline text='a' platform='weibo' accountId='1'>",  // never closed
        "<rss><channel/></rss>",
        "<opml version='2.0'><head/></opml>",
        // An entity that would read a local file, and one that would multiply itself.
        "<?xml version='1.0'?><!DOCTYPE opml [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>"
        "<opml><body><outline text='&x;' platform='weibo' accountId='1'/></body></opml>",
        "<?xml version='1.0'?><!DOCTYPE opml [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
        "<opml><body><outline text='&b;' platform='weibo' accountId='2'/></body></opml>",
    };
    for (const auto& body : bad) {
        // call already checks for 422. The server is shared by all bodies, so the counts after the
        // loop would show anything that one of them wrote.
        json r = call(s, "POST", "/api/opml/import", body, 422, "text/xml");
        EXPECT_TRUE(r.contains("detail")) << body << " -> " << r.dump();
    }
    EXPECT_EQ(call(s, "GET", "/api/accounts", "").size(), 0u);
    EXPECT_EQ(call(s, "GET", "/api/creators", "").size(), 0u);
}

// Linked to the cloud, an imported list reaches the cloud's subscriptions as accounts added by hand do
// (else the cloud's next reconcile would take them for removed ones); what was already there is not
// offered again.
TEST(OpmlApi, ImportedAccountsAreOfferedToTheCloudMirror) {
    // The fake cloud and the config directory are declared before the server, so they are
    // destroyed after it and outlive the process that uses them.
    testing::FakeCloud cloud;
    util::TempDir config("/tmp", "tw-opml-cloud-");
    std::filesystem::create_directories(config.path() / "config");
    // The token is written before the server starts, so the server is linked to the cloud from its
    // first request.
    util::write_file_atomic(config.path() / "config" / "settings.json", json{{"cloud_token", cloud.token()}}.dump());
    testing::ServerProcess s({{"TARNWICKET_CONFIG_DIR", (config.path() / "config").string()},
                              {"TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint()}});
    int64_t creator = call(s, "POST", "/api/creators", json{{"name", "已有"}}.dump())["id"];
    call(s, "POST", "/api/creators/" + std::to_string(creator) + "/accounts",
         json{{"platform", "weibo"}, {"platform_uid", "5001"}}.dump());
    // The baseline is one request for the account added by hand. Nothing waits here, so that
    // request must have reached the cloud by the time the POST is answered.
    ASSERT_EQ(cloud.count(testing::cloud_route::SUB_ADD), 1u);

    const std::string doc = R"(<?xml version="1.0"?>
<opml version="2.0"><body>
  <outline text="老鲍"><outline text="老鲍" type="rss" platform="bilibili" accountId="42" displayName="鲍B"/></outline>
  <outline text="已有" platform="weibo" accountId="5001"/>
  <outline text="Zed" platform="zhihu" accountId="zed"/>
</body></opml>)";
    json r = call(s, "POST", "/api/opml/import", doc, 200, "text/x-opml");
    ASSERT_EQ(r["added"].size(), 2u) << r.dump();
    ASSERT_EQ(r["skipped"].size(), 1u) << r.dump();

    // One request from before plus two for the imported accounts makes three; the skipped weibo
    // account must add none.
    ASSERT_TRUE(cloud.wait_for(testing::cloud_route::SUB_ADD, 3, std::chrono::seconds(20))) << s.output();
    // A request is counted as it arrives, before the cloud has taken it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends once three subscriptions are held or after ten seconds. On a timeout the comparison
    // below fails and prints what the cloud has.
    while (cloud.subscriptions().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::set<std::tuple<std::string, std::string, std::string>> remote;
    for (const auto& sub : cloud.subscriptions())
        remote.insert({sub.value("platform", ""), sub.value("account_id", ""), sub.value("name", "")});
    // The third value shows where the name comes from: empty for the account added without a
    // display_name, displayName where the outline has one, and otherwise the outline's text, as
    // for Zed.
    EXPECT_EQ(remote, (std::set<std::tuple<std::string, std::string, std::string>>{
                          {"weibo", "5001", ""}, {"bilibili", "42", "鲍B"}, {"zhihu", "zed", "Zed"}}))
        << cloud.subscriptions().dump();
    EXPECT_EQ(cloud.count(testing::cloud_route::SUB_ADD), 3u);
}

}  // namespace
}  // namespace tarnwicket
