// GET /api/search as the UI asks it, against a real tarnwicket-server whose rows were written with plain SQL.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "support/test_env.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

// Query-string form of a value: every byte but letters and digits as %XX.
std::string q(const std::string& v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: isalnum is undefined for negative values, and ch >> 4 has to
    // stay within 0 to 15 to index hex. For example, 经 is the bytes E7 BB 8F and becomes
    // %E7%BB%8F.
    for (unsigned char ch : v) {
        if (std::isalnum(ch)) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

// Gives each test its own server with one creator, Alice, and one Bilibili account. Tests put rows
// into the database with add and read them back over HTTP with search.
class SearchApi : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<testing::ServerProcess>();
        auto creator = testing::http_send(server_->port(), "POST", "/api/creators", json{{"name", "Alice"}}.dump());
        // A fatal failure in SetUp makes gtest skip the test body, so tests can rely on account_
        // being a real id.
        ASSERT_EQ(creator.status, 200) << creator.body;
        int64_t cid = json::parse(creator.body)["id"].get<int64_t>();
        auto acc = testing::http_send(server_->port(), "POST", "/api/creators/" + std::to_string(cid) + "/accounts",
                                      json{{"platform", "bilibili"}, {"platform_uid", "42"}}.dump());
        ASSERT_EQ(acc.status, 200) << acc.body;
        account_ = json::parse(acc.body)["id"].get<int64_t>();
    }

    // The title also serves as platform item id and as the end of the url, so rows of one test
    // need different titles. Each row is stored with its transcript marked done, even when the
    // text is empty.
    void add(const std::string& title, const std::string& transcript, const std::string& published_at, bool read) {
        store::Connection c(server_->db_file());
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, published_at, is_read, transcript_text, "
              "transcript_status) VALUES (?, ?, ?, ?, ?, ?, ?, 'done')",
              account_, title, title, "https://example.invalid/" + title, published_at, read ? 1 : 0, transcript);
    }

    // The query is put into the address as it is, so callers pass values through q first. Any
    // status but 200 is recorded as a failure and gives an empty array instead of a parse
    // exception.
    json search(const std::string& query) {
        auto a = testing::http_get(server_->port(), "/api/search?" + query);
        EXPECT_EQ(a.status, 200) << query << " -> " << a.body;
        return a.status == 200 ? json::parse(a.body) : json::array();
    }

    std::unique_ptr<testing::ServerProcess> server_;
    int64_t account_ = 0;
};

// The row with 经，济 must not be found, because a comma separates the two characters. The other two
// match, one through its transcript and one through its title.
TEST_F(SearchApi, AnswersTimelineRecordsWithAMarkedEscapedSnippet) {
    add("晚间<新闻>", "今天说到经济 & 就业", "2024-01-02T00:00:00+08:00", true);
    add("早间新闻", "经，济分开写", "2024-01-03T00:00:00+08:00", false);
    add("经济周刊", "", "2024-01-01T00:00:00+08:00", false);

    json hits = search("q=" + q("经济"));
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_EQ(hits[0]["title"], "晚间<新闻>");
    // The ampersand from the transcript is escaped while the mark elements around the hit are real
    // markup. The transcript_text field of the same record keeps the plain text.
    EXPECT_EQ(hits[0]["snippet"], "今天说到<mark>经济</mark> &amp; 就业");
    EXPECT_EQ(hits[0]["is_read"], true);
    EXPECT_EQ(hits[0]["creator_name"], "Alice");
    EXPECT_EQ(hits[0]["platform"], "bilibili");
    EXPECT_EQ(hits[0]["transcript_text"], "今天说到经济 & 就业");
    EXPECT_EQ(hits[1]["title"], "经济周刊");
    // This row has an empty transcript, so its snippet is taken from the title.
    EXPECT_EQ(hits[1]["snippet"], "<mark>经济</mark>周刊");

    // The timeline record's fields, then the snippet.
    auto timeline =
        nlohmann::ordered_json::parse(testing::http_get(server_->port(), "/api/timeline?unread_only=false&limit=1").body);
    // ordered_json keeps the keys as the server sent them, whereas plain json would sort them and
    // hide a changed order. The two records may be different items, since just their keys are
    // compared.
    auto ordered = nlohmann::ordered_json::parse(
        testing::http_get(server_->port(), "/api/search?limit=1&q=" + q("周刊")).body);
    std::vector<std::string> keys, timeline_keys;
    for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
    for (auto& [k, v] : timeline[0].items()) timeline_keys.push_back(k);
    timeline_keys.push_back("snippet");
    EXPECT_EQ(keys, timeline_keys);

    // The word matches two rows. One of them is read, so unread_only leaves one; both belong to
    // the Bilibili account, so weibo leaves none and account_id keeps both.
    EXPECT_EQ(search("unread_only=true&q=" + q("经济")).size(), 1u);
    EXPECT_EQ(search("limit=1&q=" + q("经济")).size(), 1u);
    EXPECT_EQ(search("platform=weibo&q=" + q("经济")).size(), 0u);
    EXPECT_EQ(search("account_id=" + std::to_string(account_) + "&q=" + q("经济")).size(), 2u);
}

TEST_F(SearchApi, QuerySyntaxIsTakenAsTextAndBadInputAnswers422) {
    add("Tom AND Jerry", "say \"hello\" NEAR(world) col:x *", "2024-01-02T00:00:00+08:00", false);
    add("Tom only", "", "2024-01-01T00:00:00+08:00", false);
    struct Case {
        std::string q;
        size_t hits;
    };
    // Taken as an operator, OR would match both rows and -jerry would leave Tom only; as text both
    // queries find nothing. Case is ignored, so tom finds both rows, and the quoted phrase finds
    // the one that has its words side by side.
    const Case cases[] = {
        {"tom", 2},        {"AND", 1},           {"tom OR nothing", 0}, {"NEAR(world)", 1},
        {"col:x", 1},      {"*", 1},             {"\"hello\"", 1},      {"\"", 0},
        {"') OR 1=1 --", 0}, {"tom -jerry", 0},   {"\"tom and\"", 1},
    };
    for (const auto& c : cases) {
        // Goes past the search helper because that one expects 200, and the lone quote must answer
        // 422.
        auto a = testing::http_get(server_->port(), "/api/search?q=" + q(c.q));
        if (c.q == "\"") {
            EXPECT_EQ(a.status, 422) << a.body;  // a lone quote holds no word
            continue;
        }
        ASSERT_EQ(a.status, 200) << c.q << " -> " << a.body;
        EXPECT_EQ(json::parse(a.body).size(), c.hits) << c.q;
    }

    // Covers a missing, empty and blank q, limits just outside 1 to 500, wrong-typed and unknown
    // values, bytes that are not UTF-8 and a q of 201 characters.
    for (const std::string& path : std::vector<std::string>{"/api/search", "/api/search?q=", "/api/search?q=%20%20", "/api/search?q=a&limit=0", "/api/search?q=a&limit=501",
          "/api/search?q=a&limit=x", "/api/search?q=a&unread_only=maybe", "/api/search?q=a&platform=nowhere",
          "/api/search?q=%FF%FE", "/api/search?q=" + std::string(201, 'a')}) {
        auto a = testing::http_get(server_->port(), path);
        EXPECT_EQ(a.status, 422) << path << " -> " << a.body;
        EXPECT_TRUE(json::parse(a.body).contains("detail")) << a.body;
    }
    EXPECT_EQ(testing::http_get(server_->port(), "/api/search?q=a&limit=500").status, 200);
}

}  // namespace
}  // namespace tarnwicket
