// The timeline's feeds as a feed reader reads them: Debian's feedparser run on the answers of a real
// tarnwicket-server, and the JSON Feed's required fields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/feeds_api.h"
#include "store/db.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

// Prints what feedparser made of a feed file, as JSON: the feed's title and version, whether it found
// the document malformed, and per entry the title, link, times, author, tags, summary and content.
const char* const READER = R"(
import feedparser, json, sys
d = feedparser.parse(sys.argv[1])
out = {"bozo": bool(d.bozo), "bozo_exception": str(d.get("bozo_exception", "")), "version": d.version,
       "title": d.feed.get("title"), "entries": []}
for e in d.entries:
    out["entries"].append({
        "id": e.get("id"), "title": e.get("title"), "link": e.get("link"),
        "published": e.get("published"), "updated": e.get("updated"), "author": e.get("author"),
        "tags": [t["term"] for t in e.get("tags", [])],
        "summary": e.get("summary"),
        "content": [c["value"] for c in e.get("content", [])]})
print(json.dumps(out, ensure_ascii=False))
)";

// Debian's interpreter, where Debian's feedparser is installed (another python3 may come first on PATH).
std::string debian_python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Each test gets a fresh fixture, so it has its own server process and database. Rows go straight
// into the database file, requests go over HTTP, and the XML answers pass through a file to a
// Python child, so the checks compare parsed values rather than bytes.
class FeedsApi : public ::testing::Test {
protected:
    // The server has to start first: its database file is the one opened here, and the inserts
    // rely on the tables already being there. The seeding connection closes when this method
    // returns, before a test sends its first request.
    void SetUp() override {
        server_ = std::make_unique<testing::ServerProcess>();
        store::Connection c(server_->db_file());
        // The rows differ on purpose. Alice's name, title and link hold `&`, `<` and `>`, which
        // must survive escaping; char(7) is a control character that XML 1.0 forbids; Bob's item
        // has neither transcript nor summary; the last item has no date and only a summary.
        // Changing a value here means changing the expectations in both feed tests.
        c.exec(R"(
            INSERT INTO creators (id, name, note) VALUES (1, 'Alice & Co', ''), (2, 'Bob', '');
            INSERT INTO accounts (id, creator_id, platform, platform_uid) VALUES (1, 1, 'bilibili', '42'),
                (2, 2, 'weibo', '7');
            INSERT INTO items (account_id, platform_item_id, title, url, published_at, transcript_text, summary)
                VALUES (1, 'a', '经济 <周刊> 第1期', 'https://example.invalid/v/a?x=1&y=2', '2024-01-02T10:30:00+08:00',
                        '转写正文：今天谈经济。' || char(7) || '完', '本期摘要'),
                       (2, 'b', 'Weibo post', 'https://example.invalid/p/b', '2024-01-03T00:00:00+00:00', '', ''),
                       (1, 'c', 'Undated', 'https://example.invalid/v/c', '', '', 'only a summary');)");
    }

    // The feed as the server answers it, saved where the reader can open it.
    std::string fetch(const std::string& path, const std::string& type) {
        // A function that returns a value cannot use the ASSERT macros, so a wrong status is
        // recorded and the body is still handed to the caller.
        auto a = testing::http_get(server_->port(), path);
        EXPECT_EQ(a.status, 200) << path << " -> " << a.body;
        // The type is compared whole, so even an added charset parameter would fail here.
        EXPECT_EQ(a.headers["Content-Type"], type) << path;
        return a.body;
    }

    // Each call overwrites the same feed.xml. That works because the child process has finished
    // and its output is parsed into an independent value before the next call.
    json read_with_feedparser(const std::string& body) {
        auto file = server_->roots() / "feed.xml";
        util::write_file_atomic(file, body);
        // With `-c`, the argument after the script text becomes sys.argv[1], which is where READER
        // looks for the file.
        auto r = util::run_process({debian_python(), "-c", READER, file.string()});
        // The child's stderr is the only place a Python traceback shows up; with no output to
        // read, the parse below throws and ends the test.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out);
    }

    std::unique_ptr<testing::ServerProcess> server_;
};

TEST_F(FeedsApi, AtomFeedReadsBackAsStored) {
    // The probe uses the same interpreter as the reader, so it answers for the right set of Python
    // modules. Only this test is skipped; the JSON feed test needs no Python.
    if (util::run_process({debian_python(), "-c", "import feedparser"}).exit_code != 0)
        GTEST_SKIP() << "python3-feedparser is not installed";
    json d = read_with_feedparser(fetch("/feeds/timeline.xml", "application/atom+xml"));
    // feedparser also reads malformed XML and merely sets bozo, so without this check a broken
    // document could still pass the value checks below.
    EXPECT_FALSE(d["bozo"]) << d["bozo_exception"];
    EXPECT_EQ(d["version"], "atom10");
    EXPECT_EQ(d["title"], "tarnwicket: timeline");
    // This must stop the test: indexing a non-const JSON array past its end adds null elements
    // instead of failing.
    ASSERT_EQ(d["entries"].size(), 3u) << d.dump();

    // Newest first; the item without a date comes last and carries its fetch time.
    const json& weibo = d["entries"][0];
    EXPECT_EQ(weibo["title"], "Weibo post");
    EXPECT_EQ(weibo["link"], "https://example.invalid/p/b");
    EXPECT_EQ(weibo["published"], "2024-01-03T00:00:00+00:00");
    EXPECT_EQ(weibo["author"], "Bob");
    EXPECT_EQ(weibo["tags"], json::array({"weibo"}));
    // Bob's item has no text at all, and the reader must then see no content entry, not one
    // holding an empty string.
    EXPECT_EQ(weibo["content"], json::array());

    // 10:30 at +08:00 is 02:30 UTC on 2 January, so this item sorts after the one from midnight
    // UTC on 3 January. The published time keeps its stored offset and is not converted to UTC.
    const json& episode = d["entries"][1];
    EXPECT_EQ(episode["title"], "经济 <周刊> 第1期");
    EXPECT_EQ(episode["link"], "https://example.invalid/v/a?x=1&y=2");
    EXPECT_EQ(episode["published"], "2024-01-02T10:30:00+08:00");
    EXPECT_EQ(episode["author"], "Alice & Co");
    // The transcript is the content; a character XML cannot carry is left out, nothing else.
    EXPECT_EQ(episode["content"], json::array({"转写正文：今天谈经济。完"}));
    // When an item has both texts, the summary stays a field of its own beside the transcript.
    EXPECT_EQ(episode["summary"], "本期摘要");

    EXPECT_EQ(d["entries"][2]["title"], "Undated");
    // The seed row gives no fetch time, so the exact value is not known here and only its presence
    // can be checked.
    EXPECT_FALSE(d["entries"][2]["published"].get<std::string>().empty());

    // Per creator and per platform.
    json alice = read_with_feedparser(fetch("/feeds/timeline.xml?creator_id=1", "application/atom+xml"));
    // A filtered feed carries the creator's name in its title, which also takes the `&` through
    // escaping a second time. Alice owns account 1 only, hence two of the three items.
    EXPECT_EQ(alice["title"], "tarnwicket: Alice & Co");
    ASSERT_EQ(alice["entries"].size(), 2u);
    EXPECT_EQ(alice["entries"][0]["title"], "经济 <周刊> 第1期");
    json weibo_only = read_with_feedparser(fetch("/feeds/timeline.xml?platform=weibo", "application/atom+xml"));
    ASSERT_EQ(weibo_only["entries"].size(), 1u);
    EXPECT_EQ(weibo_only["entries"][0]["title"], "Weibo post");
    // Three items match, so a size of 1 shows that the limit was applied.
    EXPECT_EQ(read_with_feedparser(fetch("/feeds/timeline.xml?limit=1", "application/atom+xml"))["entries"].size(), 1u);
}

TEST_F(FeedsApi, JsonFeedHasItsRequiredFieldsAndTheStoredValues) {
    json f = json::parse(fetch("/feeds/timeline.json", "application/feed+json"));
    EXPECT_EQ(f["version"], "https://jsonfeed.org/version/1.1");
    EXPECT_EQ(f["title"], "tarnwicket: timeline");
    // The feed names its own absolute address: the server's base address plus the requested path.
    EXPECT_EQ(f["feed_url"], server_->base_url() + "/feeds/timeline.json");
    ASSERT_EQ(f["items"].size(), 3u);
    for (const auto& i : f["items"]) {
        // Every item: a string id, and a content.
        ASSERT_TRUE(i["id"].is_string()) << i.dump();
        // This covers Bob's item too, which has no text: the key must be present even when there
        // is nothing to put in it.
        EXPECT_TRUE(i.contains("content_text") || i.contains("content_html")) << i.dump();
    }
    EXPECT_EQ(f["items"][0]["title"], "Weibo post");
    EXPECT_EQ(f["items"][0]["date_published"], "2024-01-03T00:00:00+00:00");
    // JSON can carry the control character as an escape, so here it stays in the text, while the
    // Atom feed drops it.
    EXPECT_EQ(f["items"][1]["content_text"], "转写正文：今天谈经济。\a完");
    EXPECT_EQ(f["items"][1]["url"], "https://example.invalid/v/a?x=1&y=2");
    // The expected value is parsed from text because nested braces would leave the library to
    // choose between an array and an object.
    EXPECT_EQ(f["items"][1]["authors"], json::parse(R"([{"name": "Alice & Co"}])"));
    // With no transcript stored, the content falls back to the summary.
    EXPECT_EQ(f["items"][2]["content_text"], "only a summary");
    EXPECT_NE(f["items"][0]["id"], f["items"][1]["id"]);

    // Both filters apply together, the title joins the creator's name and the platform, and
    // feed_url repeats the query so that a reader polls the same selection again.
    json bob = json::parse(fetch("/feeds/timeline.json?creator_id=2&platform=weibo", "application/feed+json"));
    EXPECT_EQ(bob["title"], "tarnwicket: Bob · weibo");
    EXPECT_EQ(bob["feed_url"], server_->base_url() + "/feeds/timeline.json?creator_id=2&platform=weibo");
    ASSERT_EQ(bob["items"].size(), 1u);

    // An unknown creator, an unknown platform and limits on either side of the range are all
    // refused. The error body is JSON with a detail even when the path asked for XML.
    for (const char* path : {"/feeds/timeline.json?creator_id=99", "/feeds/timeline.xml?platform=nowhere",
                                    "/feeds/timeline.json?limit=0", "/feeds/timeline.xml?limit=501"}) {
        auto a = testing::http_get(server_->port(), path);
        EXPECT_TRUE(a.status == 404 || a.status == 422) << path << " -> " << a.status;
        EXPECT_TRUE(json::parse(a.body).contains("detail")) << a.body;
    }
}

// These cases call the two functions directly and need no server.
TEST(FeedText, TimesBecomeRfc3339AndTextBecomesSafeXml) {
    struct Case {
        std::string in, out;
    };
    // A time without an offset is taken as UTC and gets Z, a space becomes T, missing seconds
    // become :00, and +0800 gains its colon. A plain date becomes midnight. Input that is not a
    // full, valid date, such as month 13 or a year alone, yields an empty string.
    const Case times[] = {
        {"2024-01-02T10:30:00+08:00", "2024-01-02T10:30:00+08:00"},
        {"2024-01-15T02:30:00.000120+00:00", "2024-01-15T02:30:00.000120+00:00"},
        {"2024-01-15T02:30:00", "2024-01-15T02:30:00Z"},
        {"2024-01-15 02:30:00", "2024-01-15T02:30:00Z"},
        {"2024-01-15T02:30+0800", "2024-01-15T02:30:00+08:00"},
        {"2024-01-15", "2024-01-15T00:00:00Z"},
        {"2024", ""},
        {"", ""},
        {"2024-13-01", ""},
        {"yesterday", ""},
    };
    for (const auto& c : times) EXPECT_EQ(api::rfc3339(c.in), c.out) << c.in;

    // Forbidden control characters vanish, while tab and newline stay. Each undecodable byte
    // becomes its own U+FFFD, so FF FE gives two and the three surrogate bytes give three. The NUL
    // is appended as a one-character std::string because a NUL inside the literal would end the
    // text there.
    const Case texts[] = {
        {"a < b & \"c\" 'd' > e", "a &lt; b &amp; &quot;c&quot; &apos;d&apos; &gt; e"},
        {"bell\x07 and nul" + std::string(1, '\0') + "!", "bell and nul!"},
        {"broken \xFF\xFE utf8", "broken \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
        {"中文\ttab\nline", "中文\ttab\nline"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
    };
    for (const auto& c : texts) EXPECT_EQ(api::xml_escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarnwicket
