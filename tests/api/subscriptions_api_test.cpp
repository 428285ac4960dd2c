// The subscriptions and timeline API as a user's HTTP client sees it, against a real tarnwicket-server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "store/db.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using nlohmann::json;
using testing::HttpAnswer;

// Turns an answer into JSON for the tests below. A body that does not parse is recorded as a
// failure with its first 300 bytes, and null is returned. Null has size 0 and counts as empty, so
// a later check for an empty list may pass, but the test has failed already.
json parse(const HttpAnswer& a) {
    try {
        return json::parse(a.body);
    } catch (const std::exception&) {
        ADD_FAILURE() << "answer is not JSON: status " << a.status << " body " << a.body.substr(0, 300);
        return json();
    }
}

// A server whose cloud is a local fake that records the read reports, with a stored cloud token.
class SubscriptionsApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Handlers run on the page server's own threads, so reports_ is guarded by mu_ here and in
        // wait_for_reports.
        cloud_.handle("/api/client/articles/mark-read", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            reports_.push_back({req.get_header_value("Authorization"), req.get_header_value("X-Tarnwicket-Client-Version"),
                                req.get_header_value("Content-Type"), req.body});
            res.set_content("{}", "application/json");
        });
        // Redirects the short link to the local space page, with a query string that the
        // recognised account id must not include.
        shortener_.handle("/BV1short", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", space_.url("/31415926?spm_id_from=share"));
        });
        space_.page("/31415926", "space page");
    }

    // Writes the settings file and then launches the server on it. The request helpers use
    // server_, which is null until this has run.
    void start(bool with_token = true) {
        std::filesystem::create_directories(config_.path() / "config");
        json settings = json::object();
        if (with_token) settings["cloud_token"] = "secret-token-1";
        util::write_file_atomic(config_.path() / "config" / "settings.json", settings.dump());
        // Maps the two Bilibili hosts to local servers, so short links resolve without the
        // network.
        json map = {{"bilibili.short", origin(shortener_)}, {"bilibili.space", origin(space_)}};
        // The cloud endpoint is given with a trailing slash, while the handler is registered under
        // a path with a single one, so the server has to join the two without doubling it.
        server_ = std::make_unique<testing::ServerProcess>(std::map<std::string, std::string>{
            {"TARNWICKET_CONFIG_DIR", (config_.path() / "config").string()},
            {"TARNWICKET_CLOUD_ENDPOINT", origin(cloud_) + "/"},
            {"TARNWICKET_HOST_MAP", map.dump()}});
    }

    static std::string origin(const testing::PageServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

    HttpAnswer get(const std::string& path) { return testing::http_get(server_->port(), path); }
    HttpAnswer post(const std::string& path, const json& body) {
        return testing::http_send(server_->port(), "POST", path, body.dump());
    }
    HttpAnswer del(const std::string& path) { return testing::http_send(server_->port(), "DELETE", path, ""); }

    // A refused request fails the test here, and reading the id from an answer without one throws,
    // so callers never go on with a made-up id.
    int64_t create_creator(const std::string& name) {
        auto a = post("/api/creators", {{"name", name}});
        EXPECT_EQ(a.status, 200) << a.body;
        return parse(a)["id"].get<int64_t>();
    }
    int64_t add_account(int64_t creator, const std::string& platform, const std::string& uid) {
        auto a = post("/api/creators/" + std::to_string(creator) + "/accounts", {{"platform", platform}, {"platform_uid", uid}});
        EXPECT_EQ(a.status, 200) << a.body;
        return parse(a)["id"].get<int64_t>();
    }
    // Items arrive by fetching, which is not under test here: they are written straight into the file.
    int64_t add_item(int64_t account, const std::string& item_id, const std::string& published_at) {
        // Opens its own connection to the server's database file and closes it on return.
        // published_at is stored exactly as given, and an empty string makes an undated item.
        store::Connection c(server_->db_file());
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at) VALUES (?, ?, ?, ?, ?)", account,
              item_id, "t-" + item_id, "https://example.invalid/" + item_id, published_at);
        // The last row id belongs to this connection, so writes by the server at the same time
        // cannot change it.
        return c.last_insert_rowid();
    }

    // One read report as the cloud received it. The order of the fields matters, because the
    // handler fills them by position; a header that was not sent is an empty string.
    struct Report {
        std::string auth, version, content_type, body;
    };
    // Polls every 20 ms for up to ten seconds and returns a copy of what has arrived. That can be
    // fewer than n after a timeout or more than n, so callers check the size themselves.
    std::vector<Report> wait_for_reports(size_t n) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                // The lock is held inside this block and released before the sleep; otherwise the
                // handler could not add reports while this waits.
                std::lock_guard lk(mu_);
                if (reports_.size() >= n) return reports_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::lock_guard lk(mu_);
        return reports_;
    }

    // server_ is declared after the page servers and config_, so it is destroyed before them and
    // the process ends while its sites and its config directory still exist.
    testing::PageServer cloud_, shortener_, space_;
    util::TempDir config_{std::filesystem::temp_directory_path(), "tw-api-config-"};
    std::unique_ptr<testing::ServerProcess> server_;
    std::mutex mu_;
    std::vector<Report> reports_;
};

// The pointers own nothing, so strings such as cpath must outlive the table. A null body marks a
// case whose body is too long to write out and is built in the loop.
struct BadRequest {
    const char* method;
    const char* path;
    const char* body;
    const char* loc_field;  // last element of the first issue's loc
};

// Every case must answer 422 and name the offending field. They run one after another on one
// server, so the lists checked after the loop cover them all.
TEST_F(SubscriptionsApi, InputOutsideItsRecordAnswers422NamingTheField) {
    start();
    int64_t creator = create_creator("someone");
    std::string cpath = "/api/creators/" + std::to_string(creator) + "/accounts";
    // One character more than the 200 that are accepted at the end of this test.
    std::string long_name(201, 'n');
    std::string long_uid(101, 'u');
    std::vector<BadRequest> cases = {
        {"GET", "/api/timeline?limit=0", "", "limit"},
        {"GET", "/api/timeline?limit=501", "", "limit"},
        {"GET", "/api/timeline?limit=ten", "", "limit"},
        {"GET", "/api/timeline?unread_only=maybe", "", "unread_only"},
        {"GET", "/api/accounts?creator_id=abc", "", "creator_id"},
        {"POST", "/api/creators", R"({"name": ""})", "name"},
        {"POST", "/api/creators", nullptr, "name"},  // 201 characters, filled in below
        {"POST", "/api/creators", R"({"note": "no name"})", "name"},
        {"POST", "/api/creators", R"({"name": 5})", "name"},
        {"POST", cpath.c_str(), R"({"platform": "facebook", "platform_uid": "x"})", "platform"},
        {"POST", cpath.c_str(), R"({"platform": "Bilibili", "platform_uid": "x"})", "platform"},
        {"POST", cpath.c_str(), R"({"platform": "bilibili", "platform_uid": ""})", "platform_uid"},
        {"POST", cpath.c_str(), nullptr, "platform_uid"},  // 101 characters
        {"POST", "/api/creators/abc/accounts", R"({"platform": "bilibili", "platform_uid": "1"})", "creator_id"},
        {"POST", "/api/accounts/add_by_url", R"({"creator_name": "x"})", "url"},
        {"POST", "/api/accounts/1x/enable", "", "account_id"},
        {"DELETE", "/api/accounts/one", "", "account_id"},
        {"DELETE", "/api/creators/1.5", "", "creator_id"},
        {"POST", "/api/items/abc/read", "", "item_id"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Null is tested first because a std::string must not be built from a null pointer. The
        // field name then decides which of the two long bodies is used.
        std::string body = c.body ? c.body : "";
        if (!c.body && std::string(c.loc_field) == "name") body = json{{"name", long_name}}.dump();
        if (!c.body && std::string(c.loc_field) == "platform_uid")
            body = json{{"platform", "bilibili"}, {"platform_uid", long_uid}}.dump();
        HttpAnswer a = std::string(c.method) == "GET" ? get(c.path) : testing::http_send(server_->port(), c.method, c.path, body);
        ASSERT_EQ(a.status, 422) << c.method << " " << c.path << " " << body << " -> " << a.body;
        json d = parse(a)["detail"];
        ASSERT_TRUE(d.is_array() && !d.empty()) << a.body;
        // The last element of loc is the field itself, whatever stands before it.
        EXPECT_EQ(d[0]["loc"].back(), c.loc_field) << a.body;
        EXPECT_TRUE(d[0].contains("msg") && d[0].contains("type")) << a.body;
    }
    // Nothing was written by any of them.
    EXPECT_EQ(parse(get("/api/creators")).size(), 1u);
    EXPECT_TRUE(parse(get("/api/accounts")).empty());

    // The edges themselves are accepted; lengths count characters, not bytes.
    EXPECT_EQ(get("/api/timeline?limit=500").status, 200);
    EXPECT_EQ(get("/api/timeline?limit=1&unread_only=false").status, 200);
    // 200 of these characters take 600 bytes in UTF-8. That name is accepted and comes back whole,
    // while one more character is refused.
    std::string wide;
    for (int i = 0; i < 200; ++i) wide += "字";
    auto a = post("/api/creators", {{"name", wide}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(parse(a)["name"], wide);
    EXPECT_EQ(post("/api/creators", {{"name", wide + "字"}}).status, 422);
}

// Follows records from creation to deletion on one server, so the counts build on each other:
// three creators, then two accounts, then none.
TEST_F(SubscriptionsApi, CreatorsAndAccountsFromCreationToDeletion) {
    start(/*with_token=*/false);
    auto a = post("/api/creators", {{"name", "Alice"}, {"note", "hi"}});
    ASSERT_EQ(a.status, 200) << a.body;
    json c = parse(a);
    std::vector<std::string> keys;
    for (auto& [k, v] : c.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    // The full list of keys is compared, so an added field fails the test as much as a missing
    // one.
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "name", "note"}));
    EXPECT_EQ(c["name"], "Alice");
    EXPECT_EQ(c["note"], "hi");
    int64_t alice = c["id"];
    int64_t bob = create_creator("Bob");
    EXPECT_EQ(parse(post("/api/creators", {{"name", "Carol"}}))["note"], "") << "note defaults to empty";
    // Creators are listed newest first: Carol, then Bob, then Alice.
    json list = parse(get("/api/creators"));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["name"], "Carol");
    EXPECT_EQ(list[2]["id"], alice);

    auto acc = post("/api/creators/" + std::to_string(alice) + "/accounts",
                    {{"platform", "bilibili"}, {"platform_uid", "12345"}, {"display_name", "Alice on B"}});
    ASSERT_EQ(acc.status, 200) << acc.body;
    json account = parse(acc);
    // The id is copied from the answer because the server chooses it. Comparing whole objects
    // fixes all the other values and rules out extra fields.
    EXPECT_EQ(account, (json{{"id", account["id"]},
                             {"creator_id", alice},
                             {"platform", "bilibili"},
                             {"platform_uid", "12345"},
                             {"display_name", "Alice on B"},
                             {"enabled", true},
                             {"last_fetched_at", nullptr}}));
    int64_t acc_id = account["id"];

    // The same platform and id are refused even under another creator, so an account exists once
    // on the server and not once per creator.
    auto dup = post("/api/creators/" + std::to_string(bob) + "/accounts", {{"platform", "bilibili"}, {"platform_uid", "12345"}});
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(parse(dup)["detail"], "account already exists: bilibili/12345");
    // An unknown creator in the path answers 400 here, while the unknown accounts and creators
    // further down answer 404.
    auto orphan = post("/api/creators/987654/accounts", {{"platform", "zhihu"}, {"platform_uid", "z"}});
    EXPECT_EQ(orphan.status, 400);
    EXPECT_EQ(parse(orphan)["detail"], "creator 987654 not found");

    int64_t bob_acc = add_account(bob, "youtube", "BobTube");
    EXPECT_EQ(parse(get("/api/accounts")).size(), 2u);
    json bobs = parse(get("/api/accounts?creator_id=" + std::to_string(bob)));
    ASSERT_EQ(bobs.size(), 1u);
    EXPECT_EQ(bobs[0]["id"], bob_acc);
    EXPECT_EQ(parse(get("/api/accounts"))[0]["id"], bob_acc) << "newest first";

    // The account is already enabled, and enabling it again still answers ok.
    auto en = post("/api/accounts/" + std::to_string(acc_id) + "/enable", json::object());
    EXPECT_EQ(en.status, 200);
    EXPECT_EQ(parse(en), (json{{"ok", true}}));
    auto en404 = testing::http_send(server_->port(), "POST", "/api/accounts/55555/enable", "");
    EXPECT_EQ(en404.status, 404);
    EXPECT_EQ(parse(en404)["detail"], "account not found");

    // The first delete answers ok and a repeat answers 404, so clients can tell that there was
    // nothing left to delete.
    EXPECT_EQ(parse(del("/api/accounts/" + std::to_string(acc_id))), (json{{"ok", true}}));
    auto again = del("/api/accounts/" + std::to_string(acc_id));
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(parse(again)["detail"], "account not found");
    EXPECT_EQ(parse(get("/api/creators")).size(), 3u) << "deleting an account leaves its creator";

    // Deleting Bob also removes his YouTube account. Alice's account was deleted before, so the
    // account list is empty afterwards.
    EXPECT_EQ(parse(del("/api/creators/" + std::to_string(bob))), (json{{"ok", true}}));
    EXPECT_TRUE(parse(get("/api/accounts")).empty());
    auto gone = del("/api/creators/" + std::to_string(bob));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(parse(gone)["detail"], "creator not found");
}

// The first two fields are what is sent and the last three what is expected back; name is the
// resulting creator and display name.
struct ByUrlCase {
    std::string url;
    std::string creator_name;
    std::string platform, account_id, name;
};

TEST_F(SubscriptionsApi, AddByAddressRecognisesFollowsAndNamesTheCreator) {
    start();
    // Without a creator_name the name is the platform, a dash and the id, with a long id cut to
    // ten characters: MS4wLjABAAAAlongsecuid gives douyin-MS4wLjABAA. A name that is sent is
    // trimmed. Query strings and trailing parts such as /videos do not end up in the id.
    std::vector<ByUrlCase> cases = {
        {"https://space.bilibili.com/12345?spm_id_from=333.999.0.0", "", "bilibili", "12345", "bilibili-12345"},
        {"https://www.youtube.com/@SomeHandle/videos", "  My Channel  ", "youtube", "SomeHandle", "My Channel"},
        {"https://tv.cctv.com/zixun/xwlb/index.shtml", "", "cctv", "xwlb", "cctv-xwlb"},
        {"https://www.douyin.com/user/MS4wLjABAAAAlongsecuid", "", "douyin", "MS4wLjABAAAAlongsecuid", "douyin-MS4wLjABAA"},
        {shortener_.url("/BV1short"), "", "bilibili", "31415926", "bilibili-31415926"},
    };
    for (const auto& c : cases) {
        json body = {{"url", c.url}};
        // creator_name is left out when the case has none, so the default name is used instead of
        // an empty one being sent.
        if (!c.creator_name.empty()) body["creator_name"] = c.creator_name;
        auto a = post("/api/accounts/add_by_url", body);
        ASSERT_EQ(a.status, 200) << c.url << " -> " << a.body;
        json r = parse(a);
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r["platform"], c.platform) << c.url;
        EXPECT_EQ(r["account_id"], c.account_id) << c.url;
        EXPECT_EQ(r["name"], c.name) << c.url;
        // Asks for the accounts of the new creator alone. Exactly one means that each address got
        // a creator of its own.
        json accounts = parse(get("/api/accounts?creator_id=" + std::to_string(r["creator_id"].get<int64_t>())));
        ASSERT_EQ(accounts.size(), 1u);
        EXPECT_EQ(accounts[0]["id"], r["account_local_id"]);
        EXPECT_EQ(accounts[0]["platform_uid"], c.account_id);
        EXPECT_EQ(accounts[0]["display_name"], c.name);
    }
    std::vector<std::string> keys;
    // ordered_json keeps the order of the keys as answered, which the comparison below fixes.
    auto weibo = nlohmann::ordered_json::parse(post("/api/accounts/add_by_url", {{"url", "https://weibo.com/u/1"}}).body);
    for (auto& [k, v] : weibo.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "platform", "account_id", "creator_id", "account_local_id", "name"}));
    // The short link was resolved with a single HEAD request, so its page was never downloaded.
    EXPECT_EQ(shortener_.requests_to("/BV1short").size(), 1u);
    EXPECT_EQ(shortener_.requests_to("/BV1short")[0].method, "HEAD");
}

// Compares creator counts around failing requests, since adding by address makes a creator as well
// as an account.
TEST_F(SubscriptionsApi, AddByAddressFailuresCreateNothing) {
    start();
    testing::PageServer elsewhere;  // a site that is no platform
    size_t creators_before = parse(get("/api/creators")).size();
    // A local site whose path looks like a profile, a foreign site with a handle, and blanks. All
    // three get the same message.
    for (const std::string& url : {elsewhere.url("/user/profile/abc"), std::string("https://example.org/@someone"),
                                   std::string("   ")}) {
        auto a = post("/api/accounts/add_by_url", {{"url", url}});
        EXPECT_EQ(a.status, 400) << url;
        EXPECT_EQ(parse(a)["detail"],
                  "无法识别这个 URL — 主页/视频/短链都尝试了。请贴创作者主页 URL，如 www.douyin.com/user/MS4...")
            << url;
    }
    EXPECT_TRUE(elsewhere.requests().empty()) << "an unknown site is never contacted";

    ASSERT_EQ(post("/api/accounts/add_by_url", {{"url", "https://weibo.com/u/42"}}).status, 200);
    size_t creators_after_first = parse(get("/api/creators")).size();
    // The address differs from the first one by its query string alone, so it leads to the same
    // account, weibo/42. The creator again must not remain once the account is refused.
    auto dup = post("/api/accounts/add_by_url", {{"url", "https://weibo.com/u/42?from=x"}, {"creator_name", "again"}});
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(parse(dup)["detail"], "account already exists: weibo/42");
    json creators = parse(get("/api/creators"));
    EXPECT_EQ(creators.size(), creators_after_first) << "the creator made for the failed account is gone again";
    // One successful request out of five adds exactly one creator.
    EXPECT_EQ(creators.size(), creators_before + 1);
}

// Covers order, the default filter and the reports to the cloud with three items, one of them
// undated.
TEST_F(SubscriptionsApi, TimelineNewestFirstAndReadMarksReportedToTheCloud) {
    start();
    int64_t creator = create_creator("Dana");
    int64_t acc = add_account(creator, "douyin", "MS4wLjABAAAAdana");
    // An empty published_at sorts after every dated item instead of dropping out of the list.
    add_item(acc, "undated", "");
    int64_t old_item = add_item(acc, "old", "2024-01-01T10:00:00+08:00");
    add_item(acc, "new", "2024-06-01T10:00:00+08:00");

    // Gives the titles in the order answered; add_item makes each from t- and the item id. The
    // filter is a query string with its question mark, or empty.
    auto titles = [&](const std::string& q) {
        std::vector<std::string> out;
        for (const auto& i : parse(get("/api/timeline" + q))) out.push_back(i["title"]);
        return out;
    };
    EXPECT_EQ(titles(""), (std::vector<std::string>{"t-new", "t-old", "t-undated"}));
    json first = parse(get("/api/timeline?limit=1"))[0];
    EXPECT_EQ(first["creator_name"], "Dana");
    EXPECT_EQ(first["platform_uid"], "MS4wLjABAAAAdana");
    EXPECT_EQ(first["is_read"], false);
    EXPECT_TRUE(first["duration_sec"].is_null());

    // The item is marked twice. Both calls answer ok and each sends its own report, which is why
    // two are expected below.
    for (int i = 0; i < 2; ++i) {
        auto r = post("/api/items/" + std::to_string(old_item) + "/read", json::object());
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(parse(r), (json{{"ok", true}}));
    }
    // Without a parameter the timeline shows unread items, the same as unread_only=true.
    EXPECT_EQ(titles(""), (std::vector<std::string>{"t-new", "t-undated"}));
    EXPECT_EQ(titles("?unread_only=true"), (std::vector<std::string>{"t-new", "t-undated"}));
    EXPECT_EQ(titles("?unread_only=false"), (std::vector<std::string>{"t-new", "t-old", "t-undated"}));
    EXPECT_EQ(parse(get("/api/timeline?unread_only=false"))[1]["is_read"], true);

    auto missing = post("/api/items/999999/read", json::object());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(parse(missing)["detail"], "item not found");

    auto reports = wait_for_reports(2);
    ASSERT_EQ(reports.size(), 2u) << "one report per read mark";
    for (const auto& r : reports) {
        EXPECT_EQ(r.auth, "Bearer secret-token-1");
        EXPECT_EQ(r.version, "") << "the read report carries no version header";
        EXPECT_EQ(r.content_type, "application/json");
        // The item is named by platform, account id and the platform's own item id, old, and not
        // by the row id that the local API uses.
        EXPECT_EQ(json::parse(r.body), (json{{"items", json::array({{{"platform", "douyin"},
                                                                      {"account_id", "MS4wLjABAAAAdana"},
                                                                      {"external_id", "old"}}})}}));
    }
    // The token is the user's credential: it appears nowhere in the server's output.
    EXPECT_EQ(server_->output().find("secret-token-1"), std::string::npos);
}

// Marks one item before a token is stored and one after. The second alone may reach the cloud, and
// marks made earlier are not sent later.
TEST_F(SubscriptionsApi, ReadMarksReachTheCloudOnlyWhileATokenIsStored) {
    start(/*with_token=*/false);
    int64_t acc = add_account(create_creator("E"), "cctv", "col");
    int64_t local_only = add_item(acc, "i1", "2024-01-01");
    int64_t reported = add_item(acc, "i2", "2024-01-02");
    ASSERT_EQ(post("/api/items/" + std::to_string(local_only) + "/read", json::object()).status, 200);
    // Stored right after that mark was answered: the mark was made while unlinked and stays local.
    util::write_file_atomic(config_.path() / "config" / "settings.json", json{{"cloud_token", "later-token"}}.dump());
    // The settings file changed while the server was running, and this mark must already use the
    // new token without a restart.
    ASSERT_EQ(post("/api/items/" + std::to_string(reported) + "/read", json::object()).status, 200);

    auto reports = wait_for_reports(1);
    // The first wait returns as soon as one report is there. The pause gives a wrongly sent second
    // one time to arrive, and the next call then returns the current list at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reports = wait_for_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].auth, "Bearer later-token");
    EXPECT_EQ(json::parse(reports[0].body)["items"][0]["external_id"], "i2");
}

// cloud_ has a handler for the read reports but none for subscriptions. The failure is told in the
// body with status 200, and the body is compared as text, so the order of the keys counts too.
TEST_F(SubscriptionsApi, ManualCloudSyncReportsTheUnreachableCloud) {
    start();
    auto a = testing::http_send(server_->port(), "POST", "/api/cloud/sync_subscriptions", "");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"ok":false,"message":"无法连接云端（离线或 token 过期）"})");
}

// Sends input that is broken in many ways, one request after another, and then checks that the
// same process still serves.
TEST_F(SubscriptionsApi, BadInputIsRefusedWithADetailAndTheServerKeepsServing) {
    start();
    int port = server_->port();
    struct Case {
        std::string name;
        HttpAnswer answer;
    };
    // The bytes FF, FE and FD never occur in valid UTF-8.
    std::string invalid_utf8 = "{\"name\": \"\xff\xfe\xfd\"}";
    std::string huge(10 * 1024 * 1024, 'a');
    std::string long_path = "/api/creators/" + std::string(20000, '9');
    // All requests are made while this list is built, in the order written, so every answer is in
    // before the first check runs.
    std::vector<Case> cases = {
        {"malformed JSON", testing::http_send(port, "POST", "/api/creators", "{\"name\": ")},
        {"JSON that is not an object", testing::http_send(port, "POST", "/api/creators", "[1, 2]")},
        {"wrong content type", testing::http_send(port, "POST", "/api/creators", "name=x", "text/plain")},
        {"form content type", testing::http_send(port, "POST", "/api/accounts/add_by_url", "url=x",
                                                 "application/x-www-form-urlencoded")},
        {"invalid UTF-8", testing::http_send(port, "POST", "/api/creators", invalid_utf8)},
        {"10 MB body", testing::http_send(port, "POST", "/api/creators", "{\"name\": \"" + huge + "\"}")},
        {"unknown route", testing::http_get(port, "/api/no/such/thing")},
        {"dot segments", testing::http_get(port, "/api/../../../../etc/passwd")},
        {"encoded NUL", testing::http_get(port, "/api/creators%00/x")},
        {"overlong path", testing::http_get(port, long_path)},
        {"huge id", testing::http_send(port, "DELETE", "/api/creators/99999999999999999999999", "")},
        {"negative limit", testing::http_get(port, "/api/timeline?limit=-1")},
        {"binary query", testing::http_get(port, "/api/timeline?limit=%ff%fe")},
        {"wrong method", testing::http_send(port, "PUT", "/api/timeline", "{}")},
    };
    for (const auto& c : cases) {
        // Any 4xx is accepted, as the exact code differs by case. A success or a 5xx fails.
        EXPECT_GE(c.answer.status, 400) << c.name << ": " << c.answer.body.substr(0, 200);
        EXPECT_LT(c.answer.status, 500) << c.name << ": " << c.answer.body.substr(0, 200);
        json j;
        // The parse assigns j inside the assertion, so a body that is not JSON ends the test with
        // the name of its case.
        ASSERT_NO_THROW(j = json::parse(c.answer.body)) << c.name << ": " << c.answer.body.substr(0, 200);
        EXPECT_TRUE(j.contains("detail")) << c.name;
    }
    EXPECT_TRUE(server_->process().running());
    EXPECT_EQ(testing::http_get(port, "/api/health").status, 200);
    EXPECT_TRUE(parse(get("/api/creators")).empty()) << "no bad request wrote anything";
}

// The timeline as a long list: two creators, three accounts on two platforms, and items whose publish
// times tie so that the id decides the order.
class TimelineApi : public SubscriptionsApi {
protected:
    // The base SetUp comes first because start needs the page servers that it prepares. Each test
    // then begins with seven unread items.
    void SetUp() override {
        SubscriptionsApi::SetUp();
        start();
        ada_ = create_creator("Ada");
        bo_ = create_creator("Bo");
        ada_bili_ = add_account(ada_, "bilibili", "111");
        ada_dy_ = add_account(ada_, "douyin", "MS4wLjABada");
        bo_bili_ = add_account(bo_, "bilibili", "222");
        // Rows 0, 1 and 5 share one publish time and row 6 has none. ids_[n] is the row id of
        // entry n, and later entries have higher ids.
        const std::pair<int64_t, const char*> rows[] = {
            {ada_bili_, "2024-05-01T10:00:00+08:00"}, {ada_dy_, "2024-05-01T10:00:00+08:00"},
            {bo_bili_, "2024-05-02T09:00:00+08:00"},  {ada_bili_, "2024-05-03T09:00:00+08:00"},
            {ada_dy_, "2024-05-04T09:00:00+08:00"},   {bo_bili_, "2024-05-01T10:00:00+08:00"},
            {ada_bili_, ""},
        };
        int n = 0;
        for (const auto& [acc, at] : rows) ids_.push_back(add_item(acc, "i" + std::to_string(n++), at));
    }

    // Takes the query with its leading question mark, or an empty string for the plain timeline.
    std::vector<int64_t> page_ids(const std::string& query) {
        std::vector<int64_t> out;
        auto a = get("/api/timeline" + query);
        EXPECT_EQ(a.status, 200) << query << ": " << a.body;
        for (const auto& i : parse(a)) out.push_back(i["id"].get<int64_t>());
        return out;
    }
    // Walks the whole list `limit` items at a time, as the UI does while the user scrolls.
    std::vector<int64_t> walk(const std::string& filter, int limit) {
        std::vector<int64_t> all;
        std::string sep = filter.empty() ? "?" : filter + "&";
        // Seven items at limit 3 come as pages of 3, 3 and 1, and the short page ends the walk. At
        // limit 1 the eighth page is empty and ends it, so 20 rounds are enough unless the cursor
        // stops moving.
        for (int guard = 0; guard < 20; ++guard) {
            std::string q = sep + "limit=" + std::to_string(limit);
            // The cursor is the id of the last item received. It is left out of the first request,
            // when there is no such item and all.back() would be undefined.
            if (!all.empty()) q += "&before=" + std::to_string(all.back());
            auto page = page_ids(q);
            all.insert(all.end(), page.begin(), page.end());
            if (page.size() < static_cast<size_t>(limit)) return all;
        }
        ADD_FAILURE() << "the walk never ended";
        return all;
    }
    // Counts unread items with its own SQL, to be compared with the API's numbers. The condition
    // is pasted into the statement, where i stands for items and a for accounts; the default 1 is
    // true for every row.
    int64_t unread_in_db(const std::string& where = "1") {
        store::Connection c(server_->db_file());
        auto s = c.prepare("SELECT COUNT(*) AS n FROM items AS i JOIN accounts AS a ON a.id = i.account_id "
                           "WHERE i.is_read = 0 AND " + where);
        s.step();
        return s.get_int("n");
    }

    int64_t ada_ = 0, bo_ = 0, ada_bili_ = 0, ada_dy_ = 0, bo_bili_ = 0;
    std::vector<int64_t> ids_;
};

TEST_F(TimelineApi, PagesWalkTheWholeTimelineInOrderUnderEveryFilter) {
    // Newest first; equal times by the higher id; the undated item last.
    const std::vector<int64_t> everything = {ids_[4], ids_[3], ids_[2], ids_[5], ids_[1], ids_[0], ids_[6]};
    ASSERT_EQ(page_ids("?limit=500"), everything);
    struct Case {
        std::string filter;
        std::vector<int64_t> expected;
    };
    // Expected ids are the full order with the filtered-out items removed. The last case joins two
    // filters that no item meets, since Bo has no Douyin account, so its first page is already the
    // last.
    const Case cases[] = {
        {"", everything},
        {"?platform=bilibili", {ids_[3], ids_[2], ids_[5], ids_[0], ids_[6]}},
        {"?creator_id=" + std::to_string(ada_), {ids_[4], ids_[3], ids_[1], ids_[0], ids_[6]}},
        {"?account_id=" + std::to_string(bo_bili_), {ids_[2], ids_[5]}},
        {"?platform=douyin&creator_id=" + std::to_string(bo_), {}},
    };
    for (const auto& c : cases) {
        // Every page size must give the same list. The small ones put page breaks between items
        // with equal times, where a cursor based on the time alone would skip or repeat some.
        for (int limit : {1, 2, 3, 500}) EXPECT_EQ(walk(c.filter, limit), c.expected) << c.filter << " limit " << limit;
    }
    // Read items leave the unread walk but stay in the full one.
    ASSERT_EQ(post("/api/items/" + std::to_string(ids_[5]) + "/read", json::object()).status, 200);
    // One item fewer than before, so a full last page of two is followed by an empty one.
    EXPECT_EQ(walk("?unread_only=true", 2),
              (std::vector<int64_t>{ids_[4], ids_[3], ids_[2], ids_[1], ids_[0], ids_[6]}));
    EXPECT_EQ(walk("?unread_only=false", 2), everything);
}

TEST_F(TimelineApi, OrderIsByTheInstantAcrossUtcOffsetsAndTheStoredTextStaysAsItWas) {
    // A Chinese platform writes +08:00, the others +00:00: by text the Beijing morning would come first.
    const int64_t cr = create_creator("Cy");
    const int64_t yt = add_account(cr, "youtube", "UCcy");
    const int64_t dy = add_account(cr, "douyin", "MS4wLjABcy");
    const int64_t beijing_10 = add_item(dy, "bj10", "2024-06-01T10:00:00+08:00");         // 02:00 UTC
    const int64_t utc_03 = add_item(yt, "utc03", "2024-06-01T03:00:00+00:00");            // 03:00 UTC
    const int64_t beijing_0930 = add_item(dy, "bj0930", "2024-06-01T09:30:00.500000+08:00");  // 01:30:00.5 UTC
    const int64_t utc_0130 = add_item(yt, "utc0130", "2024-06-01T01:30:00Z");             // 01:30 UTC
    const int64_t undated = add_item(yt, "none", "");
    // The half second puts beijing_0930, at 01:30:00.5 UTC, ahead of utc_0130 at 01:30:00, so
    // fractions count as well as offsets.
    const std::vector<int64_t> expected = {utc_03, beijing_10, beijing_0930, utc_0130, undated};
    // Limits the list to the new creator, which keeps the seven items from SetUp out of it.
    const std::string filter = "?creator_id=" + std::to_string(cr);
    for (int limit : {1, 2, 500}) EXPECT_EQ(walk(filter, limit), expected) << "limit " << limit;

    auto page = parse(get("/api/timeline" + filter + "&limit=1"));
    ASSERT_EQ(page.size(), 1u);
    // Ordering by the instant must not rewrite what was stored; the text comes back with its own
    // offset.
    EXPECT_EQ(page[0]["published_at"], "2024-06-01T03:00:00+00:00");

    // Marking read up to the Beijing 10:00 item takes everything older by the clock, not by the text.
    auto a = post("/api/items/read_all", {{"creator_id", cr}, {"up_to", beijing_10}});
    ASSERT_EQ(a.status, 200) << a.body;
    std::vector<int64_t> marked = parse(a)["ids"].get<std::vector<int64_t>>();
    // The ids are answered in ascending order of row id, which is the order of insertion here and
    // not that of the timeline.
    EXPECT_EQ(marked, (std::vector<int64_t>{beijing_10, beijing_0930, utc_0130, undated}));
    EXPECT_EQ(page_ids(filter), (std::vector<int64_t>{utc_03}));
}

TEST_F(TimelineApi, BadCursorsAndFiltersAreRefusedWithADetail) {
    struct Case {
        const char* query;
        int status;
    };
    // 999999 is a well-formed cursor for an item that does not exist, hence 404; the others are
    // malformed or out of range, hence 422. The last query is appended to the same path and so
    // reaches the counts endpoint.
    const Case cases[] = {
        {"?before=999999", 404}, {"?before=abc", 422}, {"?before=0", 422},       {"?platform=myspace", 422},
        {"?creator_id=x", 422},  {"?account_id=-1", 422}, {"/counts?platform=nope", 422},
    };
    for (const auto& c : cases) {
        auto a = get(std::string("/api/timeline") + c.query);
        EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
        EXPECT_TRUE(parse(a).contains("detail")) << c.query;
    }
}

// With ids_[0] read, six items stay unread: four of Ada's (1, 3, 4 and 6) and two of Bo's (2 and
// 5). Two of Ada's, 3 and 6, are on Bilibili.
TEST_F(TimelineApi, CountsMatchTheDatabaseUnderTheFilter) {
    ASSERT_EQ(post("/api/items/" + std::to_string(ids_[0]) + "/read", json::object()).status, 200);
    json all = parse(get("/api/timeline/counts"));
    EXPECT_EQ(all["unread"], unread_in_db());
    EXPECT_EQ(all["by_platform"], (json{{"bilibili", unread_in_db("a.platform = 'bilibili'")},
                                        {"douyin", unread_in_db("a.platform = 'douyin'")}}));
    // JSON object keys are strings, so the numeric ids are converted before comparing.
    EXPECT_EQ(all["by_creator"], (json{{std::to_string(ada_), 4}, {std::to_string(bo_), 2}}));
    EXPECT_EQ(all["by_account"][std::to_string(ada_bili_)], 2);

    // The filter applies to the total and to each breakdown: items 2, 3, 5 and 6 remain, two for
    // each creator, and Douyin is absent instead of being listed with 0.
    json bili = parse(get("/api/timeline/counts?platform=bilibili"));
    EXPECT_EQ(bili["unread"], 4);
    EXPECT_EQ(bili["by_platform"], (json{{"bilibili", 4}}));
    EXPECT_EQ(bili["by_creator"], (json{{std::to_string(ada_), 2}, {std::to_string(bo_), 2}}));
}

TEST_F(TimelineApi, ItemDetailCarriesTheStoredSegments) {
    struct Case {
        const char* stored;
        json segments;
    };
    // A stored list is answered as it is. An empty text, text that is not JSON and JSON that is
    // not an array all give an empty list, so the detail view still works without segments.
    const Case cases[] = {
        {R"([{"start":0.0,"end":2.5,"text":"大家好"},{"start":2.5,"end":4.0,"text":"今天"}])",
         json::parse(R"([{"start":0.0,"end":2.5,"text":"大家好"},{"start":2.5,"end":4.0,"text":"今天"}])")},
        {"", json::array()},
        {"{not json", json::array()},
        {R"({"start":1})", json::array()},
    };
    for (const auto& k : cases) {
        {
            // The connection closes at the end of this block, before the request is made. Every
            // case overwrites the same item.
            store::Connection c(server_->db_file());
            c.run("UPDATE items SET transcript_status = 'done', transcript_source = 'subtitle', transcript_text = '大家好今天', "
                  "transcript_segments = ? WHERE id = ?",
                  std::string(k.stored), ids_[3]);
        }
        auto a = get("/api/items/" + std::to_string(ids_[3]));
        ASSERT_EQ(a.status, 200) << a.body;
        json d = parse(a);
        EXPECT_EQ(d["transcript_segments"], k.segments) << k.stored;
        EXPECT_EQ(d["transcript_text"], "大家好今天");
        EXPECT_EQ(d["creator_name"], "Ada");
        EXPECT_EQ(d["platform"], "bilibili");
    }
    auto missing = get("/api/items/999999");
    // An id that is a number but unknown answers 404, and one that is no number answers 422.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(parse(missing)["detail"], "item not found");
    EXPECT_EQ(get("/api/items/abc").status, 422);
}

TEST_F(TimelineApi, MarkAllReadStopsAtTheNewestShownItemKeepsOtherFiltersAndUndoes) {
    // The reader sees Bilibili items from ids_[2] down; ids_[3] arrived above it meanwhile.
    auto a = post("/api/items/read_all", {{"platform", "bilibili"}, {"up_to", ids_[2]}});
    ASSERT_EQ(a.status, 200) << a.body;
    json r = parse(a);
    EXPECT_EQ(r["ok"], true);
    std::vector<int64_t> marked = r["ids"].get<std::vector<int64_t>>();
    // Bilibili items run 3, 2, 5, 0, 6 from newest to oldest. From ids_[2] down that is 2, 5, 0
    // and 6, which the answer lists by ascending id.
    std::vector<int64_t> expected = {ids_[0], ids_[2], ids_[5], ids_[6]};
    EXPECT_EQ(marked, expected);
    EXPECT_EQ(page_ids("?platform=bilibili"), (std::vector<int64_t>{ids_[3]})) << "newer than what was shown";
    EXPECT_EQ(unread_in_db("a.platform = 'douyin'"), 2) << "other platforms untouched";

    // The read marks go to the cloud as lists, not one request per item.
    auto reports = wait_for_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json::parse(reports[0].body)["items"].size(), 4u);

    // Undo takes the ids that read_all returned, so it reverts exactly that action. The count is
    // 4, and all seven items are unread again.
    auto undo = post("/api/items/unread", {{"ids", marked}});
    ASSERT_EQ(undo.status, 200) << undo.body;
    EXPECT_EQ(parse(undo), (json{{"ok", true}, {"count", 4}}));
    EXPECT_EQ(unread_in_db(), 7);

    struct Bad {
        const char* path;
        json body;
        int status;
    };
    // The first four cases are a missing, a wrong-typed and an unknown up_to, and a valid one with
    // an unknown platform. The list of 1 and two is refused as a whole because of its second
    // element.
    const Bad bad[] = {
        {"/api/items/read_all", json::object(), 422},
        {"/api/items/read_all", {{"up_to", "x"}}, 422},
        {"/api/items/read_all", {{"up_to", 999999}}, 404},
        {"/api/items/read_all", {{"up_to", ids_[0]}, {"platform", "myspace"}}, 422},
        {"/api/items/unread", json::object(), 422},
        {"/api/items/unread", {{"ids", {1, "two"}}}, 422},
        {"/api/items/unread", {{"ids", 5}}, 422},
    };
    for (const auto& b : bad) {
        auto ans = post(b.path, b.body);
        EXPECT_EQ(ans.status, b.status) << b.path << " " << b.body.dump() << ": " << ans.body;
        EXPECT_TRUE(parse(ans).contains("detail"));
    }
    EXPECT_EQ(unread_in_db(), 7) << "no refused request changed anything";
}

}  // namespace
}  // namespace tarnwicket
