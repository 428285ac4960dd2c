// The pipeline's cloud paths end to end against the fake cloud, with the hooks the assembly installs:
// an empty pool answer goes on to recognition, the cloud pack's upload of the 16 kHz copy, a quota
// answer pausing automatic cloud recognition, and the verification sample of a local transcript.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/media_hooks.h"
#include "media/audio.h"
#include "media/pipeline.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/settings.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "support/fake_asr_server.h"
#include "support/fake_cloud.h"
#include "support/media_fakes.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::CloudFault;
namespace route = testing::cloud_route;

// Fixture for full runs of the pipeline: a test picks a mode, creates an item with ready audio,
// runs process_one_item and reads the stored source back. Settings, environment and host map lead
// to the loopback cloud and recognizer, so the hooks under test are the ones the application
// installs. The roots member is declared first and so destroyed last, after the fakes that work
// beside it.
class CloudTranscripts : public ::testing::Test {
protected:
    void SetUp() override {
        store::init_db();
        roots.guard().set("TARNWICKET_CLOUD_ENDPOINT", cloud.endpoint());
        // The map must be in the environment before load_host_map() is called, or the recognizer's
        // loopback origin would not be part of what it loads.
        roots.guard().set("TARNWICKET_HOST_MAP", json{{"dashscope.ws", asr.origin()}}.dump());
        shell::load_host_map();
        asr.set_sentences({{0, 1000, "本地识别"}});
        pipeline_state.renew();
        app::install_media_hooks();
        account = store::add_account(store::create_creator("c"), "douyin", "MS4w", "c");
    }
    void TearDown() override {
        // The cloud hooks are set through a free function and outlive the fixture, so they are
        // emptied here rather than leaking into the next test.
        set_transcript_cloud({});
    }
    void mode(const std::string& m) {
        json asr_patch = {{"mode", m}, {"auto_run", true}};
        // Only the user_key mode recognises with its own provider and key; the cloud pack works
        // through the token and endpoint given below.
        if (m == "user_key") asr_patch.update({{"provider", "dashscope"}, {"api_key", testing::FakeAsrServer::key()}});
        shell::settings::update_partial(
            {{"asr", asr_patch}, {"cloud_token", cloud.token()}, {"cloud_endpoint", cloud.endpoint()}});
    }
    int64_t item(const std::string& vid) {
        // The tone sits where the audio cache looks for this id, so the run needs no download; the
        // extractor on PATH would find nothing. Its 2 seconds match the duration in the row.
        testing::make_tone(cached_path(vid), 2.0);
        return store::transact([&](store::Connection& c) {
            // The transcript columns keep their defaults, which leaves the item pending and so
            // open to an automatic run.
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, duration_sec, published_at) "
                  "VALUES (?, ?, 't', 'https://example.invalid/v', 2, '2024-06-03T05:25:46Z')",
                  account, vid);
            return c.last_insert_rowid();
        });
    }
    std::string source(int64_t id) {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare("SELECT transcript_source FROM items WHERE id = ?");
            s.bind(1, id);
            s.step();
            return s.text_at(0);
        });
    }
    void expect_clean() {
        // The verification sample is removed on another thread after the outcome is stored, so the
        // temp root gets up to 10 seconds to empty before it is judged.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!testing::list_dir(shell::temp_root()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(testing::list_dir(shell::temp_root()), std::vector<std::string>{});
        EXPECT_EQ(testing::list_dir(cache_dir()), std::vector<std::string>{});
    }

    testing::ScratchRoots roots;
    testing::FreshState<PipelineState> pipeline_state;  // quota block and duration cap of this test alone
    testing::FakeCloud cloud;
    testing::FakeAsrServer asr;
    testing::FakeExtractorOnPath extractor{"nothing"};
    int64_t account = 0;
};

TEST_F(CloudTranscripts, TheCloudPackUploadsThe16kCopyAfterAnEmptyPoolAnswer) {
    mode("cloud_pack");
    const int64_t id = item("p1");
    EXPECT_EQ(process_one_item(id), "done");
    EXPECT_EQ(source(id), "asr_pack");
    EXPECT_EQ(cloud.count(route::TRANSCRIPT_CHECK), 1u);
    // Fatal on purpose: begin() is dereferenced below and an empty map would make that undefined.
    ASSERT_EQ(cloud.uploads().size(), 1u);
    const fs::path got = roots.dir() / "uploaded.mp3";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ffprobe opens it.
    std::ofstream(got, std::ios::binary) << cloud.uploads().begin()->second;
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=sample_rate,channels", "-of", "csv=p=0", got.string()});
    EXPECT_EQ(util::trim(r.out), "16000,1");
    expect_clean();
}

TEST_F(CloudTranscripts, AQuotaAnswerOnEitherPathPausesAutomaticCloudRecognition) {
    // A 402 on the presign request is the quota answer of the first path. In the second round
    // presign answers 404, the upload falls back to the multipart ingest route, and the 402 comes
    // from there.
    for (bool multipart : {false, true}) {
        SCOPED_TRACE(multipart ? "multipart" : "presign");
        // Without these three resets the second round would start blocked, keep the first round's
        // fault and count its presign request too.
        pipeline_state.renew();
        cloud.heal_all();
        cloud.clear_requests();
        if (multipart) {
            cloud.fail(route::PRESIGN, CloudFault::http(404));
            cloud.fail(route::INGEST, CloudFault::http(402));
        } else {
            cloud.fail(route::PRESIGN, CloudFault::http(402));
        }
        mode("cloud_pack");
        const int64_t first = item(multipart ? "m1" : "q1");
        EXPECT_EQ(process_one_item(first), "asr_quota_exceeded");
        EXPECT_EQ(source(first), "asr_pack_quota_exceeded");
        EXPECT_TRUE(cloud_quota_blocked());
        const int64_t next = item(multipart ? "m2" : "q2");
        EXPECT_EQ(process_one_item(next), "no_subtitle");
        EXPECT_EQ(source(next), "asr_pack_quota_blocked");
        // Still one request after two items: the blocked item ended before asking for an upload.
        EXPECT_EQ(cloud.count(route::PRESIGN), 1u);
        fs::remove(cached_path(multipart ? "m2" : "q2"));  // never reached for while blocked
        expect_clean();
    }
}

TEST_F(CloudTranscripts, ALocalTranscriptSendsItsSampleForVerification) {
    mode("user_key");
    const int64_t id = item("u1");
    EXPECT_EQ(process_one_item(id), "done");
    EXPECT_EQ(source(id), "asr_user_key");
    // The sample is sent in the background, so process_one_item may return before the request
    // arrives.
    ASSERT_TRUE(cloud.wait_for(route::CONTRIBUTE, 1, 10s));
    auto rq = cloud.requests_to(route::CONTRIBUTE);
    EXPECT_EQ(rq[0].filenames.at("sample"), "sample.mp3");
    EXPECT_EQ(rq[0].form.at("transcript_text"), "本地识别");
    EXPECT_EQ(rq[0].form.at("platform"), "douyin");
    expect_clean();
}

}  // namespace
}  // namespace tarnwicket::media
