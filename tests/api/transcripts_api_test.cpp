// The transcript endpoints of a running server: a forced run recognised by the fake recognizer and
// reported to the fake cloud at once, one item, a small batch, the reset, and their bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/subscriptions.h"
#include "support/fake_asr_server.h"
#include "support/fake_cloud.h"
#include "support/media_fakes.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpAnswer;
namespace route = testing::cloud_route;
namespace fs = std::filesystem;

// Runs a server whose recognizer and cloud are local fakes, and checks its work from three sides:
// the HTTP answers, what the fake cloud received, and the rows in the server's own database. SetUp
// writes the settings, starts the server, opens its database in the test process and inserts one
// item, in that order, since each step needs the one before. The tests then post to that item or
// to ids that do not exist. The fakes and the config folder are declared before server_, so they
// outlive the process that uses them.
class TranscriptsApi : public ::testing::Test {
protected:
    void SetUp() override {
        // Two adjoining one-second sentences, matching the two-second tone used below. Their texts
        // joined in order give the transcript that the report must carry.
        asr_.set_sentences({{0, 1000, "接口"}, {1000, 2000, "转写"}});
        fs::create_directories(config_.path() / "config");
        // auto_run is off so that recognition happens on a forced run, while a plain transcript
        // request stops at no_subtitle.
        json settings = {{"asr",
                          {{"mode", "user_key"},
                           {"provider", "dashscope"},
                           {"api_key", testing::FakeAsrServer::key()},
                           {"auto_run", false}}},
                         {"cloud_endpoint", cloud_.endpoint()},
                         {"cloud_token", cloud_.token()}};
        util::write_file_atomic(config_.path() / "config" / "settings.json", settings.dump());
        // The host map sends the recognizer's host name to the fake's origin. The settings file
        // must be complete by now, because the server is launched here.
        server_ = std::make_unique<testing::ServerProcess>(std::map<std::string, std::string>{
            {"TARNWICKET_CONFIG_DIR", (config_.path() / "config").string()},
            {"TARNWICKET_CLOUD_ENDPOINT", cloud_.endpoint()},
            {"TARNWICKET_HOST_MAP", json{{"dashscope.ws", asr_.origin()}}.dump()}});
        // The store calls below work on the database opened here, so this has to come before them
        // and after the server start, which supplies the path.
        db_.emplace(server_->db_file());
        const int64_t acc = store::add_account(store::create_creator("播客"), "douyin", "MS4wLjAB", "播客");
        // The callback's result, the new row id, comes back through transact and becomes the id
        // used in the request paths.
        item_ = store::transact([&](store::Connection& c) {
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, duration_sec, published_at) "
                  "VALUES (?, '7301', 't', 'https://example.invalid/7301', 30, '2024-06-03T05:25:46Z')",
                  acc);
            return c.last_insert_rowid();
        });
    }
    // Lets go of the database while the server and its folders still exist.
    void TearDown() override { db_.reset(); }

    HttpAnswer post(const std::string& path) { return testing::http_send(server_->port(), "POST", path, ""); }

    testing::FakeAsrServer asr_;
    testing::FakeCloud cloud_;
    util::TempDir config_{std::filesystem::temp_directory_path(), "tw-transcripts-"};
    std::unique_ptr<testing::ServerProcess> server_;
    std::optional<testing::UseDatabase> db_;
    int64_t item_ = 0;
};

TEST_F(TranscriptsApi, AForcedRunIsRecognisedStoredAndReportedAtOnce) {
    const fs::path audio_dir = server_->roots() / "cache" / "audio";
    fs::create_directories(audio_dir);
    // The audio is placed in the cache under the platform item id, 7301, before the run. The
    // item's url could not supply it, since .invalid names do not resolve.
    testing::make_tone(audio_dir / "7301.mp3", 2.0);

    HttpAnswer a = post("/api/items/" + std::to_string(item_) + "/force_transcribe");
    ASSERT_EQ(a.status, 200) << a.body << server_->output();
    EXPECT_EQ(json::parse(a.body), json({{"status", "done"}, {"source", "asr_user_key"}, {"message", "已用本地 key 跑完"}}));
    // The report reaches the cloud separately from the HTTP answer, so the test waits up to ten
    // seconds for one before looking at it.
    ASSERT_TRUE(cloud_.wait_for(route::REPORT, 1, 10s)) << server_->output();
    auto reported = cloud_.reported();
    // Reports are keyed by platform, account and item id. Checking the count first matters because
    // operator[] on a map would quietly create a missing entry.
    ASSERT_EQ(reported.count("douyin/MS4wLjAB/7301"), 1u);
    EXPECT_EQ(reported["douyin/MS4wLjAB/7301"]["transcript_text"], "接口转写");
    EXPECT_EQ(reported["douyin/MS4wLjAB/7301"]["transcript_source"], "asr_user_key");
    // The cached audio must be gone once the run is done, and the next check makes sure the user's
    // key did not end up in the server's output.
    EXPECT_EQ(testing::list_dir(audio_dir), std::vector<std::string>{});
    EXPECT_EQ(server_->output().find(testing::FakeAsrServer::key()), std::string::npos);

    // Reset: pending again, texts gone, in the push queue again.
    a = post("/api/items/" + std::to_string(item_) + "/reset_transcript");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body), json({{"item_id", item_}, {"reset", true}}));
    // Looks at the row directly, since the reset answer carries just the id and a flag and does
    // not show the cleared columns.
    store::read([&](store::Connection& c) {
        auto s = c.prepare("SELECT transcript_status, transcript_text, cloud_pushed_at FROM items WHERE id = ?");
        s.bind(1, item_);
        EXPECT_TRUE(s.step());
        EXPECT_EQ(s.get_text("transcript_status"), "pending");
        EXPECT_EQ(s.get_text("transcript_text"), "");
        EXPECT_TRUE(s.is_null("cloud_pushed_at"));
        return 0;
    });

    // One item, then the batch (nothing left pending).
    a = post("/api/items/" + std::to_string(item_) + "/transcript");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body), json({{"item_id", item_}, {"status", "no_subtitle"}}));  // auto_run off
    // The first call moved the item out of pending, so the same request now skips it, and the
    // batch after it has nothing to report.
    a = post("/api/items/" + std::to_string(item_) + "/transcript");
    EXPECT_EQ(json::parse(a.body)["status"], "skipped");
    // 20 is the largest limit accepted; the bad-input test shows 21 and 0 being refused.
    a = post("/api/transcripts/process?limit=20");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body), json::object());
}

TEST_F(TranscriptsApi, BadInputIsRefusedWithADetail) {
    struct Case {
        std::string path;
        int status;
    };
    // Limits just outside the range and text where a number belongs give 422; a well-formed id
    // without a row gives 404 on reset.
    const std::vector<Case> cases = {
        {"/api/transcripts/process?limit=21", 422},
        {"/api/transcripts/process?limit=0", 422},
        {"/api/transcripts/process?limit=abc", 422},
        {"/api/items/abc/transcript", 422},
        {"/api/items/abc/force_transcribe", 422},
        {"/api/items/987654/reset_transcript", 404},
    };
    for (const auto& c : cases) {
        HttpAnswer a = post(c.path);
        EXPECT_EQ(a.status, c.status) << c.path << ": " << a.body;
        // With exceptions off, a broken body parses to a discarded value that is not an object, so
        // the check below fails with the path named and the loop goes on.
        json body = json::parse(a.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("detail")) << c.path << ": " << a.body;
    }
    EXPECT_EQ(json::parse(post("/api/items/987654/reset_transcript").body)["detail"], "item not found");
    // An unknown id is told in the body here, through the usual three fields, and not through a
    // detail as on reset.
    EXPECT_EQ(json::parse(post("/api/items/987654/force_transcribe").body),
              json({{"status", "not_found"}, {"source", ""}, {"message", "item 不存在"}}));
    // The single-item endpoint gives an unknown id the same skipped status as an item that is no
    // longer pending, so callers cannot tell the two apart.
    EXPECT_EQ(json::parse(post("/api/items/987654/transcript").body), json({{"item_id", 987654}, {"status", "skipped"}}));
}

}  // namespace
}  // namespace tarnwicket
