// The transcript pipeline over a real database: every state the automatic, forced, batch and queued
// paths store, with subtitles from the subtitle cache (the fake extractor on PATH finds nothing new),
// audio from the audio cache, recognition by the fake recognizer on loopback and the cloud's side
// played by recording stand-ins. Temporary and cached files are listed after each outcome.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "media/asr.h"
#include "media/audio.h"
#include "media/pipeline.h"
#include "media/subtitles.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/settings.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "support/fake_asr_server.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/test_env.h"
#include "util/errors.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAsrServer;
using testing::list_dir;

// One item's transcript columns as a test compares them. The push mark stays optional because
// tests must tell NULL, meaning queued for a push, from a stored time.
struct Row {
    std::string status, source, text, segments;
    std::optional<std::string> pushed_at;
};

// Describes the first audio stream as codec, sample rate and channel count, for example
// "mp3,16000,1".
std::string audio_shape(const fs::path& p) {
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", p.string()});
    return util::trim(r.out);
}

// Fixture whose helpers write settings, items and cached files, while the recorders keep what the
// pipeline asked of the cloud. Its members are public because the case tables hold lambdas that
// reach them through a Pipeline reference, which protected access would not allow from a test's
// derived class.
class Pipeline : public ::testing::Test {
public:
    void SetUp() override {
        store::init_db();
        roots.guard().set("TARNWICKET_HOST_MAP", json{{"dashscope.ws", asr.origin()}}.dump());
        // A cap set on the developer's machine would shift the too-long case, which relies on the
        // default of 14400 seconds.
        roots.guard().unset("TARNWICKET_MAX_ASR_MIN");
        shell::load_host_map();
        // Comes after the environment change because a state reads the duration cap once and then
        // keeps it.
        pipeline_state.renew();
        // The times are in milliseconds. Stored segments are in seconds, so 900 becomes 0.9, and
        // the stored text is both sentences joined without a separator.
        asr.set_sentences({{0, 900, "第一句"}, {900, 1700, "第二句"}});
        install_cloud();
    }
    void TearDown() override {
        // The installed functions capture this fixture by pointer, so they must be gone before it
        // is destroyed.
        set_transcript_cloud({});
        set_transcript_steps_for_tests({});
        set_capture_function({}, {});
    }

    // The cloud's side: answers set per test, every call recorded.
    void install_cloud() {
        TranscriptCloud c;
        c.check_transcript = [this](const std::string& p, const std::string& uid, const std::string& ext) {
            calls.push_back("check " + p + "/" + uid + "/" + ext);
            // An unset answer is a miss in the shared pool, and the run goes on.
            return shared_answer;
        };
        c.upload_audio = [this](const AudioUpload& u) -> std::optional<json> {
            calls.push_back("upload " + u.platform + "/" + u.platform_item_id);
            // Measured during the call, since the pipeline deletes the audio once the outcome is
            // stored and a later look would find no file.
            uploaded_shape = audio_shape(u.audio);
            uploaded_name = u.audio.filename().string();
            uploaded_duration = u.duration_sec;
            // Thrown after the details are recorded, so a failing upload still shows up in the
            // list of calls.
            if (upload_throws) throw std::runtime_error("connection reset");
            return upload_answer;
        };
        c.poll_result = [this](const std::string& p, const std::string& uid, const std::string& ext) -> std::optional<json> {
            calls.push_back("poll " + p + "/" + uid + "/" + ext);
            auto it = poll_answers.find(ext);
            // An id without a prepared answer acts as a failed poll, so a test gets the error path
            // by leaving the id out.
            if (it == poll_answers.end()) throw std::runtime_error("poll timed out");
            return it->second;
        };
        c.contribute_verify = [this](const std::string& p, const std::string& ext, const fs::path& sample,
                                     const std::string& text) -> std::optional<json> {
            // This function is called on the verification thread while the test runs on its own,
            // hence the lock around the shared list.
            std::lock_guard lk(verify_mu);
            // The first 11 characters are exactly "vfy_sample_"; the rest of the file name is cut
            // off so that the expected value can be fixed.
            verify_calls.push_back(p + "/" + ext + " " + text + " " + sample.filename().string().substr(0, 11) + " " +
                                   audio_shape(sample));
            return json{{"status", "accepted"}};
        };
        c.push_pending_to_cloud = [this](int batch) {
            // Records the batch size of each push, so a test checks both how often a push was made
            // and how large it was.
            pushes.push_back(batch);
            return json{{"ok", true}, {"pushed", 1}};
        };
        set_transcript_cloud(std::move(c));
    }

    void settings(const json& asr_patch, bool cloud_link = true) {
        json patch = {{"asr", asr_patch}};
        if (cloud_link) {
            patch["cloud_token"] = "tok-test";
            // The recorders answer in place of the cloud, so nothing has to listen at this
            // endpoint.
            patch["cloud_endpoint"] = "http://127.0.0.1:9";
        }
        shell::settings::update_partial(patch);
    }
    void user_key(bool auto_run = true) {
        settings({{"mode", "user_key"}, {"provider", "dashscope"}, {"api_key", FakeAsrServer::key()}, {"auto_run", auto_run}});
    }
    void cloud_pack(bool auto_run = true) { settings({{"mode", "cloud_pack"}, {"auto_run", auto_run}}); }

    int64_t item(const std::string& platform, const std::string& vid, std::optional<int64_t> duration = 60,
                 const std::string& published = "2024-06-03T05:25:46Z") {
        int64_t acc = 0;
        // Items of one platform share an account. Its uid, such as "uid-douyin", shows up again in
        // the recorded calls.
        auto it = accounts.find(platform);
        if (it == accounts.end()) {
            acc = store::add_account(store::create_creator("C-" + platform), platform, "uid-" + platform, "C");
            accounts[platform] = acc;
        } else {
            acc = it->second;
        }
        return store::transact([&](store::Connection& c) {
            // Each item starts with a push mark already set, so a test can see whether storing a
            // transcript clears it.
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, duration_sec, published_at, cloud_pushed_at) "
                  "VALUES (?, ?, ?, ?, ?, ?, '2024-06-04 00:00:00')",
                  acc, vid, "title " + vid, "https://example.invalid/" + vid, duration, published);
            return c.last_insert_rowid();
        });
    }
    Row row(int64_t id) {
        return store::read([&](store::Connection& c) {
            auto s = c.prepare("SELECT * FROM items WHERE id = ?");
            s.bind(1, id);
            // A fatal assertion cannot be used here, since it returns void and this lambda returns
            // a Row.
            EXPECT_TRUE(s.step());
            return Row{s.get_text("transcript_status"), s.get_text("transcript_source"), s.get_text("transcript_text"),
                       s.get_text("transcript_segments"), s.get_opt_text("cloud_pushed_at")};
        });
    }
    // The tone is 2 seconds long whatever duration the row claims, so a duration rule is tested on
    // the stored value and not on the file.
    void cached_audio(const std::string& vid) { testing::make_tone(cached_path(vid), 2.0); }
    void cached_vtt(const std::string& vid, const std::string& body) {
        // The name is the item's id plus the language, and the subtitle step picks the file up
        // from this directory without running the extractor.
        std::ofstream(subtitle_cache_dir() / (vid + ".zh.vtt")) << body;
    }
    // The temp root and the audio cache hold nothing once every outcome is stored (the verify upload's
    // thread is given a moment to remove its sample).
    // A cached file the pipeline never reached for (no extraction on that path) stays where it was.
    void expect_no_leftovers(const std::string& untouched_cache_file = "") {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Only the temp root is waited for. The audio cache is compared as it stands once that is
        // empty.
        while (!list_dir(shell::temp_root()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(list_dir(shell::temp_root()), std::vector<std::string>{});
        std::vector<std::string> want;
        if (!untouched_cache_file.empty()) want.push_back(untouched_cache_file);
        EXPECT_EQ(list_dir(cache_dir()), want);
        // Removed after the comparison, so that the next case in a table finds an empty cache
        // again.
        if (!untouched_cache_file.empty()) fs::remove(cache_dir() / untouched_cache_file);
    }

    testing::ScratchRoots roots;
    testing::FreshState<PipelineState> pipeline_state;  // quota block and duration cap of this test alone
    testing::FakeExtractorOnPath extractor{"nothing"};
    // Recognition with the user's key reaches this server through the host map.
    FakeAsrServer asr;
    std::map<std::string, int64_t> accounts;
    std::vector<std::string> calls;
    std::optional<json> shared_answer;
    std::optional<json> upload_answer;
    bool upload_throws = false;
    std::string uploaded_shape, uploaded_name;
    std::optional<int64_t> uploaded_duration;
    // Keyed by the platform's item id.
    std::map<std::string, json> poll_answers;
    std::vector<int> pushes;
    // Guards verify_calls alone.
    std::mutex verify_mu;
    std::vector<std::string> verify_calls;
};

// Every case runs in the same database with its own item id. The loop first puts shared state back
// to neutral, then the case's setup changes what it needs, and then one automatic run is compared
// with the stored row.
TEST_F(Pipeline, EachAutomaticOutcomeIsStoredWithItsSource) {
    struct Case {
        const char* name;
        std::string platform;
        std::function<void(Pipeline&, const std::string& vid)> setup;
        // The word is what process_one_item returns, the other three are what it stores. They
        // differ for an exceeded quota: the word is asr_quota_exceeded while the stored status is
        // asr_failed, and only the source keeps the reason.
        std::string word, status, source, text;
        std::optional<int64_t> duration = 60;
        bool audio_untouched = false;  // the path ends before any extraction
    };
    // The cue holds a styling tag, which must be gone from the stored text.
    const std::string vtt = "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\n<c>Hello</c> world\n";
    // The segments are a real JSON array here; another test passes them as a string holding JSON.
    const json pack_done = {{"status", "done"},
                            {"transcript_text", "云端文本"},
                            {"transcript_segments", json::array({{{"start", 0}, {"end", 1.5}, {"text", "云端文本"}}})}};
    const std::vector<Case> cases = {
        {"subtitle hit", "bilibili", [&](Pipeline& t, const std::string& v) { t.cached_vtt(v, vtt); },
         "done", "done", "subtitle", "Hello world"},
        {"subtitle error", "bilibili",
         [](Pipeline&, const std::string&) {
             // The first of the two steps replaces the subtitle lookup. The second stays empty,
             // which leaves audio extraction as it is.
             set_transcript_steps_for_tests({[](auto&, auto&, auto&) -> std::optional<TranscriptResult> {
                 throw std::runtime_error("subtitle cache unreadable");
             }, {}});
         },
         "failed", "failed", "subtitle_error", ""},
        {"subtitle platform without audio", "youtube", [](Pipeline& t, const std::string&) { t.user_key(); },
         "unsupported", "unsupported", "no_audio_support", ""},
        {"zhihu", "zhihu", [](Pipeline& t, const std::string&) { t.user_key(); }, "unsupported", "unsupported",
         "unsupported", ""},
        {"cctv", "cctv", [](Pipeline& t, const std::string&) { t.user_key(); }, "unsupported", "unsupported",
         "unsupported", ""},
        {"shared pool hit", "douyin",
         [](Pipeline& t, const std::string&) {
             // A key is configured but no audio is cached, so the result shows that the pool is
             // asked before recognition is tried.
             t.user_key();
             t.shared_answer = json{{"has_transcript", true}, {"transcript_text", "共享的文本"}};
         },
         "done", "done", "cloud_shared", "共享的文本"},
        {"lazy pending whatever the mode", "douyin",
         [](Pipeline& t, const std::string& v) {
             // With automatic runs off the item waits for the user, and the cached audio is not
             // consumed even though a key is present.
             t.user_key(/*auto_run=*/false);
             t.cached_audio(v);
         },
         "no_subtitle", "no_subtitle", "lazy_pending", "", 60, true},
        {"mode off", "xiaohongshu", [](Pipeline& t, const std::string&) { t.settings({{"mode", "off"}, {"auto_run", true}}); },
         "no_subtitle", "no_subtitle", "no_subtitle", ""},
        {"quota blocked", "kuaishou",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             // Set during setup because the loop has just renewed the state, which would wipe a
             // block set earlier.
             mark_cloud_quota_blocked();
         },
         "no_subtitle", "no_subtitle", "asr_pack_quota_blocked", "", 60, true},
        {"too long", "douyin",
         [](Pipeline& t, const std::string& v) {
             // The row claims 14401 seconds, one more than the default cap of 14400. The length is
             // judged before any extraction, so the audio file stays.
             t.user_key();
             t.cached_audio(v);
         },
         "asr_failed", "asr_failed", "asr_skipped_too_long", "", 14401, true},
        {"extract failed", "weibo", [](Pipeline& t, const std::string&) { t.user_key(); }, "asr_failed", "asr_failed",
         "asr_user_key_extract_failed", ""},
        {"provider failed", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.user_key();
             t.cached_audio(v);
             // Extraction works here and only the recognizer fails, which gives a different source
             // from the case without any audio.
             t.asr.set_fault(FakeAsrServer::Fault::fail_after_audio);
         },
         "asr_failed", "asr_failed", "asr_user_key_provider_failed", ""},
        {"user key done, no duration known", "xiaoyuzhou",
         [](Pipeline& t, const std::string& v) {
             // An unknown duration does not count as too long, so the item is recognised.
             t.user_key();
             t.cached_audio(v);
         },
         "done", "done", "asr_user_key", "第一句第二句", std::nullopt},
        {"cloud done", "douyin",
         [&](Pipeline& t, const std::string& v) {
             // A duration of 0 passes the cap in the same way.
             t.cloud_pack();
             t.cached_audio(v);
             t.upload_answer = pack_done;
         },
         "done", "done", "asr_pack", "云端文本", 0},
        {"queued", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             // A queued answer is not final: the item keeps this status until a later drain polls
             // for the text.
             t.upload_answer = json{{"status", "queued"}};
         },
         "asr_queued", "asr_queued", "asr_pack_queued", ""},
        {"quota exceeded", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             t.upload_answer = json{{"status", "quota_exceeded"}};
         },
         "asr_quota_exceeded", "asr_failed", "asr_pack_quota_exceeded", ""},
        {"cloud failed: upload raised", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             t.upload_throws = true;
         },
         "asr_failed", "asr_failed", "asr_pack_cloud_failed", ""},
        {"cloud failed: done without text", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             // A done answer with an empty text is stored as a failure, unlike a subtitle file
             // without cues, which counts as a hit.
             t.upload_answer = json{{"status", "done"}, {"transcript_text", ""}};
         },
         "asr_failed", "asr_failed", "asr_pack_cloud_failed", ""},
        {"cloud pack extract failed", "douyin", [](Pipeline& t, const std::string&) { t.cloud_pack(); }, "asr_failed",
         "asr_failed", "asr_pack_extract_failed", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vid = "vid" + std::to_string(++n);
        // Settings are merged and survive from case to case, so mode, automatic run and token are
        // cleared by name. The empty token also keeps the pool from being asked unless the setup
        // links the cloud again.
        shell::settings::update_partial({{"asr", {{"mode", "off"}, {"auto_run", false}}}, {"cloud_token", ""}});
        shared_answer.reset();
        upload_answer.reset();
        upload_throws = false;
        asr.set_fault(FakeAsrServer::Fault::none);
        // Lifts a quota block left by an earlier case.
        pipeline_state.renew();
        // Takes out the throwing subtitle step, which would otherwise fail every case after it.
        set_transcript_steps_for_tests({});
        const int64_t id = item(c.platform, vid, c.duration);
        c.setup(*this, vid);
        // Read after the setup, because one case blocks the quota itself. The check below then
        // asks whether the run changed the block.
        const bool blocked_before = cloud_quota_blocked();
        EXPECT_EQ(process_one_item(id), c.word);
        Row r = row(id);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.source, c.source);
        EXPECT_EQ(r.text, c.text);
        // A stored text puts the item back in the push queue; an empty one leaves its push mark.
        EXPECT_EQ(r.pushed_at.has_value(), c.text.empty());
        if (c.text.empty()) {
            EXPECT_EQ(r.segments, "");
        }
        // An exceeded quota is the one outcome in this table that switches the block on; any other
        // must leave it as it was.
        if (c.source == "asr_pack_quota_exceeded") {
            EXPECT_TRUE(cloud_quota_blocked());
        } else {
            EXPECT_EQ(cloud_quota_blocked(), blocked_before);
        }
        // Cases that end before extraction must leave their cached audio in place, all others must
        // have used it up.
        expect_no_leftovers(c.audio_untouched ? vid + ".mp3" : "");
    }
}

TEST_F(Pipeline, StoredTextsAndSegmentsKeepTheirForm) {
    user_key();
    const int64_t local = item("douyin", "local1");
    cached_audio("local1");
    ASSERT_EQ(process_one_item(local), "done");
    // Segments from the local recognizer are written with decimal seconds, so a start of 0 appears
    // as 0.0.
    EXPECT_EQ(row(local).segments,
              R"([{"start":0.0,"end":0.9,"text":"第一句"},{"start":0.9,"end":1.7,"text":"第二句"}])");

    cloud_pack();
    const int64_t pack = item("douyin", "pack1", 95);
    cached_audio("pack1");
    // The cloud may send its segments as a string. They are stored with their numbers as sent, so
    // 0 stays 0 and is not rewritten to 0.0.
    upload_answer = json{{"status", "done"}, {"transcript_text", "云"}, {"transcript_segments", R"([{"start":0,"end":1,"text":"云"}])"}};
    ASSERT_EQ(process_one_item(pack), "done");
    EXPECT_EQ(row(pack).segments, R"([{"start":0,"end":1,"text":"云"}])");
    // The upload got the 16 kHz mono copy and the item's duration; both audio files are gone.
    EXPECT_EQ(uploaded_name, "pack1.16k.mp3");
    EXPECT_EQ(uploaded_shape, "mp3,16000,1");
    EXPECT_EQ(uploaded_duration, 95);
    expect_no_leftovers();
}

TEST_F(Pipeline, ASubtitleWithoutCuesIsAHitThatKeepsThePushMark) {
    const int64_t id = item("bilibili", "BVempty");
    // The file has a valid header but no cue. The run still ends as a subtitle hit and does not go
    // on to audio.
    cached_vtt("BVempty", "WEBVTT\n\n");
    EXPECT_EQ(process_one_item(id), "done");
    Row r = row(id);
    EXPECT_EQ(r.status, "done");
    EXPECT_EQ(r.source, "subtitle");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.segments, "");
    // With no text there is nothing to push, so the mark is left alone.
    EXPECT_EQ(r.pushed_at, "2024-06-04 00:00:00");
}

TEST_F(Pipeline, OnlyPendingItemsAreProcessedAndYouTubeSkipsThePoolAutomatically) {
    user_key();
    shared_answer = json{{"has_transcript", true}, {"transcript_text", "pool"}};
    const int64_t yt = item("youtube", "yt1");
    EXPECT_EQ(process_one_item(yt), "unsupported");
    // The message after the check is evaluated only on failure, and then the list has an entry, so
    // calls[0] is never read from an empty list.
    EXPECT_TRUE(calls.empty()) << calls[0];
    // The first run stored a final status, so the item is no longer pending. An unknown id gets
    // the same answer.
    EXPECT_EQ(process_one_item(yt), "skipped");
    EXPECT_EQ(process_one_item(999999), "skipped");
    EXPECT_EQ(row(yt).source, "no_audio_support");
}

TEST_F(Pipeline, SharedPoolIsAskedOnlyWithATokenAndItsErrorsAreMisses) {
    user_key(/*auto_run=*/false);
    // Has to follow user_key(), which writes a token of its own.
    shell::settings::update_partial({{"cloud_token", ""}});
    shared_answer = json{{"has_transcript", true}, {"transcript_text", "pool"}};
    const int64_t a = item("douyin", "d1");
    EXPECT_EQ(process_one_item(a), "no_subtitle");
    // A text was waiting in the pool, so the empty list shows that the missing token stopped the
    // question itself.
    EXPECT_TRUE(calls.empty());

    shell::settings::update_partial({{"cloud_token", "tok"}});
    TranscriptCloud failing;
    failing.check_transcript = [](auto&, auto&, auto&) -> std::optional<json> { throw std::runtime_error("502"); };
    // Replaces the whole set of recorders with one that can only check the pool, and that check
    // throws.
    set_transcript_cloud(failing);
    testing::LogCapture logs;
    const int64_t b = item("douyin", "d2");
    EXPECT_EQ(process_one_item(b), "no_subtitle");
    // The error is logged and the run goes on to the next step, exactly as after a miss.
    EXPECT_EQ(row(b).source, "lazy_pending");
    EXPECT_TRUE(logs.contains("cloud transcript-check failed item=" + std::to_string(b) + ": 502"));
}

TEST_F(Pipeline, ABatchGoesNewestFirstAndSurvivesAnItemThatThrows) {
    settings({{"mode", "user_key"}, {"provider", "dashscope"}, {"api_key", FakeAsrServer::key()}, {"auto_run", true}});
    // The published dates decide the order of the batch. With a limit of 2 it takes the items of
    // May and March and leaves the one of January.
    const int64_t old_item = item("zhihu", "z-old", 60, "2024-01-01T00:00:00Z");
    const int64_t mid = item("douyin", "d-mid", 60, "2024-03-01T00:00:00Z");
    const int64_t newest = item("cctv", "c-new", 60, "2024-05-01T00:00:00Z");
    // The second step replaces audio extraction. What it throws is not turned into an extraction
    // failure but escapes the run, and the batch has to catch it and store the item as failed.
    set_transcript_steps_for_tests({{}, [](auto&, auto&, auto&) -> std::optional<fs::path> {
                                        throw TimeoutError("no fetch slot came free within 300 s");
                                    }});
    testing::LogCapture logs;
    auto counts = process_pending(2);
    // This JSON type keeps insertion order and compares it too, so unsupported standing first
    // confirms that the newest item was handled first.
    EXPECT_EQ(counts, (nlohmann::ordered_json{{"unsupported", 1}, {"failed", 1}}));
    EXPECT_EQ(row(newest).source, "unsupported");
    EXPECT_EQ(row(mid).status, "failed");
    EXPECT_EQ(row(mid).source, "unexpected_error");
    EXPECT_EQ(row(old_item).status, "pending");  // beyond the limit
    EXPECT_TRUE(logs.contains("process_one_item crashed item=" + std::to_string(mid) +
                              ": no fetch slot came free within 300 s"));
    EXPECT_TRUE(logs.contains("transcript batch: {\"unsupported\":1,\"failed\":1}"));
}

// Same pattern as the automatic table, but for runs the user asks for: the answer carries a
// message to show, and a recognised text is pushed at once instead of waiting for the next round.
TEST_F(Pipeline, ForcedRunsAnswerForTheUser) {
    struct Case {
        const char* name;
        std::string platform;
        std::function<void(Pipeline&, const std::string&)> setup;
        ForceResult want;
        std::string stored_status;  // empty: nothing stored (the item stays "pending")
        // Number of pushes expected. Subtitle and pool hits cause none.
        int pushes = 0;
    };
    const std::vector<Case> cases = {
        {"subtitle", "tiktok",
         [](Pipeline& t, const std::string& v) { t.cached_vtt(v, "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nhi\n"); },
         {"done", "subtitle", "字幕命中"}, "done"},
        {"pool asked for youtube too", "youtube",
         [](Pipeline& t, const std::string&) {
             // A pool hit needs no recognition, so it succeeds with the mode off. The message
             // counts characters, not bytes: the five characters here take 15 bytes in UTF-8.
             t.settings({{"mode", "off"}});
             t.shared_answer = json{{"has_transcript", true}, {"transcript_text", "共享五个字"}};
         },
         {"done", "cloud_shared", "云端池已有 (5 字)，0 成本拉取"}, "done"},
        {"no audio support", "zhihu", [](Pipeline& t, const std::string&) { t.user_key(); },
         {"unsupported", "", "zhihu 暂不支持音频提取"}, "unsupported"},
        {"mode off stores nothing", "douyin", [](Pipeline& t, const std::string&) { t.settings({{"mode", "off"}}); },
         {"no_asr_config", "", "未配置 ASR — 到「设置 → AI 转录」打开自备 key"}, ""},
        {"user key done, pushed at once", "douyin",
         [](Pipeline& t, const std::string& v) {
             // Switching automatic runs off does not hold back a run the user asks for.
             t.user_key(/*auto_run=*/false);
             t.cached_audio(v);
         },
         {"done", "asr_user_key", "已用本地 key 跑完"}, "done", 1},
        {"user key failed", "douyin", [](Pipeline& t, const std::string&) { t.user_key(); },
         {"asr_failed", "asr_user_key", "本地 ASR 失败"}, "asr_failed"},
        {"quota block does not stop a forced upload", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             // The block applies to automatic runs only, so this upload goes ahead and its text is
             // stored.
             mark_cloud_quota_blocked();
             t.upload_answer = json{{"status", "done"}, {"transcript_text", "云"}};
         },
         {"done", "asr_pack", "已通过云端资源包跑完"}, "done", 1},
        {"queued", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             t.upload_answer = json{{"status", "queued"}};
         },
         {"asr_queued", "asr_pack", "已提交云端转录，后台处理中，稍后自动回填（过一会刷新查看）"}, "asr_queued"},
        {"quota exceeded", "douyin",
         [](Pipeline& t, const std::string& v) {
             t.cloud_pack();
             t.cached_audio(v);
             // The stored status is asr_failed while the caller is told asr_quota_exceeded, so the
             // message can name the way out.
             t.upload_answer = json{{"status", "quota_exceeded"}};
         },
         {"asr_quota_exceeded", "asr_pack", "平台 ASR 额度已用完 —— 到「设置 → AI 转录」加购时长包，或改用自带 API key"},
         "asr_failed"},
        {"cloud failed", "douyin",
         [](Pipeline& t, const std::string& v) {
             // No upload answer is prepared, and an upload that returns nothing counts as a cloud
             // failure.
             t.cloud_pack();
             t.cached_audio(v);
         },
         {"asr_failed", "asr_pack", "云端 ASR 失败"}, "asr_failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string vid = "f" + std::to_string(++n);
        // Settings are not reset in this loop, so each case that depends on a mode sets it in its
        // setup.
        shared_answer.reset();
        upload_answer.reset();
        pushes.clear();
        // Keeps the quota block of one case from reaching the next.
        pipeline_state.renew();
        const int64_t id = item(c.platform, vid);
        c.setup(*this, vid);
        ForceResult r = force_transcribe_one(id);
        EXPECT_EQ(r.status, c.want.status);
        EXPECT_EQ(r.source, c.want.source);
        EXPECT_EQ(r.message, c.want.message);
        // When nothing is stored the row must still read pending, so the item can be picked up
        // later.
        EXPECT_EQ(row(id).status, c.stored_status.empty() ? "pending" : c.stored_status);
        // The parentheses matter: this is c.pushes copies of the value 10, so 1 gives one push of
        // 10 and 0 gives an empty list.
        EXPECT_EQ(pushes, std::vector<int>(c.pushes, 10));
        // No file name is passed, because no case here may leave cached audio behind.
        expect_no_leftovers();
    }
    EXPECT_EQ(force_transcribe_one(987654).status, "not_found");
    EXPECT_EQ(force_transcribe_one(987654).message, "item 不存在");
}

TEST_F(Pipeline, AForcedRunRecognisesAnItemInAnyState) {
    user_key();
    const int64_t id = item("douyin", "again");
    store::transact([&](store::Connection& c) {
        // A stored failure is a state an automatic run would skip, since it takes pending items
        // only.
        c.run("UPDATE items SET transcript_status = 'asr_failed', transcript_source = 'asr_user_key_provider_failed' "
              "WHERE id = ?",
              id);
    });
    cached_audio("again");
    EXPECT_EQ(force_transcribe_one(id).status, "done");
    EXPECT_EQ(row(id).text, "第一句第二句");
}

TEST_F(Pipeline, ALocalTranscriptSendsItsFirstSecondsForVerification) {
    user_key();
    const int64_t id = item("douyin", "vfy1");
    cached_audio("vfy1");
    testing::LogCapture logs;
    ASSERT_EQ(process_one_item(id), "done");
    // Waits until the verification thread has removed its sample from the temp root.
    expect_no_leftovers();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The log line is written on that thread and may come after the sample is gone, so it is
    // waited for separately.
    while (!logs.contains("contribute-verify submitted") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lk(verify_mu);
    // The sample is a 16 kHz mono copy, not the cached file itself, and it travels with the full
    // recognised text.
    EXPECT_EQ(verify_calls, std::vector<std::string>{"douyin/vfy1 第一句第二句 vfy_sample_ mp3,16000,1"});
    EXPECT_TRUE(logs.contains("contribute-verify submitted item=vfy1 -> accepted"));
}

TEST_F(Pipeline, QueuedItemsAreCompletedByTheirPollAnswers) {
    cloud_pack();
    std::map<std::string, int64_t> ids;
    for (const char* v : {"q-done", "q-failed", "q-notext", "q-error", "q-running"}) {
        ids[v] = item("douyin", v);
        store::transact([&](store::Connection& c) {
            // The items are put in the queued state directly, so no upload takes place and each
            // recorded call is a poll.
            c.run("UPDATE items SET transcript_status = 'asr_queued', transcript_source = 'asr_pack_queued' WHERE id = ?",
                  ids[v]);
        });
    }
    // q-error is left out on purpose, which makes its poll throw.
    poll_answers = {{"q-done", {{"status", "done"}, {"transcript_text", "回填"}}},
                    {"q-failed", {{"status", "failed"}}},
                    {"q-notext", {{"status", "done"}, {"transcript_text", ""}}},
                    {"q-running", {{"status", "processing"}}}};
    testing::LogCapture logs;
    auto counts = drain_queued_asr(20);
    // Pending adds up the item still processing, the one done without a text and the one whose
    // poll threw. None of them is given up.
    EXPECT_EQ(counts, (nlohmann::ordered_json{{"done", 1}, {"failed", 1}, {"pending", 3}}));
    EXPECT_EQ(row(ids["q-done"]).status, "done");
    EXPECT_EQ(row(ids["q-done"]).source, "asr_pack");
    EXPECT_EQ(row(ids["q-done"]).text, "回填");
    EXPECT_EQ(row(ids["q-failed"]).source, "asr_pack_cloud_failed");
    // Their status is unchanged, so the next drain asks for them again.
    for (const char* v : {"q-notext", "q-error", "q-running"}) EXPECT_EQ(row(ids[v]).status, "asr_queued") << v;
    // One push follows the whole drain, not one for each item.
    EXPECT_EQ(pushes, std::vector<int>{10});
    EXPECT_TRUE(logs.contains("poll_result failed item=" + std::to_string(ids["q-error"]) + ": poll timed out"));
    EXPECT_TRUE(logs.contains("drain_queued_asr: done=1 failed=1 pending=3"));
    EXPECT_EQ(calls.size(), 5u);
    // rfind with position 0 tests for a prefix. It stops at the part all five ids share, so the
    // order of the polls is left open.
    EXPECT_EQ(calls[0].rfind("poll douyin/uid-douyin/q-", 0), 0u);
}

TEST_F(Pipeline, ResetPutsAFinishedTranscriptBackInTheQueues) {
    user_key();
    const int64_t id = item("douyin", "r1");
    cached_audio("r1");
    ASSERT_EQ(process_one_item(id), "done");
    EXPECT_TRUE(reset_transcript(id));
    Row r = row(id);
    EXPECT_EQ(r.status, "pending");
    EXPECT_EQ(r.source, "");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.segments, "");
    // Clearing the push mark matters as much as the status: the mark of the old text would
    // otherwise say the item needs no push.
    EXPECT_FALSE(r.pushed_at.has_value());
    // An unknown id is reported as false.
    EXPECT_FALSE(reset_transcript(424242));
}

// Minutes become seconds with a floor of one hour: 61 gives 3660, while 30 would give 1800 and is
// raised to 3600. Anything that is not a whole number, such as 2.5 or an empty value, falls back
// to 240 minutes, which is 14400.
TEST(DurationCap, MinutesFromTheEnvironmentNeverBelowAnHour) {
    const std::vector<std::pair<std::optional<std::string>, long long>> cases = {
        {std::nullopt, 14400}, {"240", 14400}, {"30", 3600}, {"61", 3660}, {"abc", 14400}, {"2.5", 14400}, {"", 14400},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(asr_duration_cap_from(value), want) << value.value_or("<unset>");

    testing::EnvGuard env;
    // Set before the first call, since that call fixes the value for this state: 90 minutes are
    // 5400 seconds.
    env.set("TARNWICKET_MAX_ASR_MIN", "90");
    testing::FreshState<PipelineState> pipeline_state;
    EXPECT_EQ(max_asr_duration_sec(), 5400);
    env.set("TARNWICKET_MAX_ASR_MIN", "500");
    EXPECT_EQ(max_asr_duration_sec(), 5400);  // read once
    // Only now do the 500 minutes count, giving 30000 seconds, which also shows that there is no
    // upper limit at the default.
    pipeline_state.renew();
    EXPECT_EQ(max_asr_duration_sec(), 30000);  // a fresh state reads it again
}

}  // namespace
}  // namespace tarnwicket::media
