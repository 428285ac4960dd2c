// Local speech recognition with the user's key: the answer's sentences turned into a transcript, and
// the whole conversation with a fake recognizer on loopback that speaks the service's WebSocket task
// protocol (including its refusals and failures). Real ffmpeg makes and converts the audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "media/asr.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/settings.h"
#include "support/fake_asr_server.h"
#include "support/log_capture.h"
#include "support/media_fakes.h"
#include "support/test_env.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AsrSentence;
using testing::FakeAsrServer;

// Builds one final sentence in the service's JSON form, with times in milliseconds. sentence_end
// is fixed to true, so the parser cases below vary in order, times and text but not in finality;
// interim results are covered by the whole-task test.
json sentence(long long begin, long long end, const std::string& text) {
    return {{"begin_time", begin}, {"end_time", end}, {"text", text}, {"sentence_end", true}};
}

// Calls the parser directly, with no server, settings or audio. The optional text in a row
// separates "no transcript at all" from a transcript, so an answer holding nothing but empty texts
// must give nullopt and not an empty string.
TEST(RecognitionAnswer, SentencesBecomeOneOrderedTranscript) {
    struct Case {
        const char* name;
        std::optional<json> answer;
        std::optional<std::string> text;  // nothing: no transcript
        std::vector<TranscriptSegment> segments;
    };
    // In the first row the sentences arrive as 800-1500 ms and then 0-800 ms. They are ordered by
    // begin time and divided by 1000, giving segments 0.0-0.8 and 0.8-1.5, and the text is their
    // concatenation in that order.
    const std::vector<Case> cases = {
        {"out of order, joined with nothing between",
         json{{"output", {{"sentence", {sentence(800, 1500, "世界"), sentence(0, 800, "你好")}}}}},
         "你好世界",
         {{0.0, 0.8, "你好"}, {0.8, 1.5, "世界"}}},
        {"same begin time keeps the later",
         json{{"output", {{"sentence", {sentence(0, 900, "first"), sentence(0, 1000, "second")}}}}},
         "second",
         {{0.0, 1.0, "second"}}},
        {"empty texts are skipped",
         json{{"output", {{"sentence", {sentence(0, 500, ""), sentence(500, 900, "x")}}}}},
         "x",
         {{0.5, 0.9, "x"}}},
        {"a single sentence object counts as a list of one",
         json{{"output", {{"sentence", sentence(1200, 2000, "one")}}}},
         "one",
         {{1.2, 2.0, "one"}}},
        {"missing times count as 0", json{{"output", {{"sentence", {{{"text", "t"}}}}}}}, "t", {{0.0, 0.0, "t"}}},
        {"no answer", std::nullopt, std::nullopt, {}},
        {"null answer", json(nullptr), std::nullopt, {}},
        {"no output", json{{"usage", 1}}, std::nullopt, {}},
        {"empty list", json{{"output", {{"sentence", json::array()}}}}, std::nullopt, {}},
        {"only empty texts", json{{"output", {{"sentence", {sentence(0, 1, "")}}}}}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_recognition_result(c.answer, "zh");
        // This has to be fatal: past it, r and c.text are either both set or both empty, so the
        // single check of r below also covers the dereference of c.text.
        ASSERT_EQ(r.has_value(), c.text.has_value());
        if (!r) continue;
        EXPECT_EQ(r->text, *c.text);
        EXPECT_EQ(r->segments, c.segments);
        EXPECT_EQ(r->language, "zh");
    }
}

// ffprobe's view of one audio file: "codec,sample_rate,channels".
std::string audio_shape(const fs::path& p) {
    // a:0 picks the first audio stream, and csv=p=0 leaves out the section name, so the output is
    // just the values, such as "mp3,16000,1". A file without an audio stream yields an empty
    // string.
    auto r = util::run_process({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", p.string()});
    return util::trim(r.out);
}

// Collects the names in the temp root that begin with the prefix of the converted copy. The tests
// expect an empty list after success as well as after failure, because transcription has to remove
// its own 16 kHz copy on both paths.
std::vector<std::string> mono_temp_files() {
    std::vector<std::string> out;
    // rfind with position 0 can match at the very start only, which makes it a starts-with test.
    for (const auto& n : testing::list_dir(shell::temp_root()))
        if (n.rfind(ASR_MONO_PREFIX, 0) == 0) out.push_back(n);
    return out;
}

class Recognition : public ::testing::Test {
protected:
    // The host map goes into the environment before load_host_map is called, so the recognizer
    // address resolves to the loopback fake. The key variable is cleared because a key set on the
    // developer's machine would otherwise turn the keyless case into a real attempt.
    void SetUp() override {
        roots.guard().set("TARNWICKET_HOST_MAP", json{{"dashscope.ws", server.origin()}}.dump());
        roots.guard().unset("DASHSCOPE_API_KEY");
        shell::load_host_map();
        audio = roots.dir() / "clip.wav";
        // A WAV: what reaches the service must be the 16 kHz mono MP3 made from it.
        testing::make_tone(audio, 2.0);
    }
    // Updates just these fields of the asr settings. Other fields can be set by a further partial
    // update without losing the key, which the language test relies on.
    void use_user_key(const std::string& key) {
        shell::settings::update_partial({{"asr", {{"mode", "user_key"}, {"provider", "dashscope"}, {"api_key", key}}}});
    }
    // Searches the captured lines for the key the fake accepts. A test that uses a different key
    // has to look for that one separately.
    bool logged_key(const testing::LogCapture& logs) const {
        const auto lines = logs.lines();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find(FakeAsrServer::key()) != std::string::npos; });
    }

    // Declared before roots, so the server already exists when SetUp needs its origin and is
    // destroyed after the scratch directories.
    FakeAsrServer server;
    testing::ScratchRoots roots;
    fs::path audio;
};

TEST_F(Recognition, TheWholeTaskGivesFinalSentencesDedupedAndOrdered) {
    // Of the five events, the interim one and the heartbeat are dropped. 0-850 then replaces 0-800
    // because both begin at 0, and sorting puts it before 900-1800, although that one was sent
    // earlier. Two segments are left.
    server.set_sentences({
        {0, 700, "你好", /*sentence_end=*/false},  // interim
        {0, 0, "", true, /*heartbeat=*/true},
        {900, 1800, "世界"},
        {0, 800, "你好"},
        {0, 850, "您好"},  // same begin time: replaces the one before
    });
    use_user_key(FakeAsrServer::key());
    auto r = transcribe_audio(audio);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "您好世界");
    EXPECT_EQ(r->segments, (std::vector<TranscriptSegment>{{0.0, 0.85, "您好"}, {0.9, 1.8, "世界"}}));
    EXPECT_EQ(r->language, "zh");

    auto conns = server.connections();
    // Fatal because the next line indexes the list. A single connection also shows that the whole
    // task runs over one socket with no retry.
    ASSERT_EQ(conns.size(), 1u);
    const auto& c = conns[0];
    EXPECT_EQ(c.authorization, "Bearer " + FakeAsrServer::key());
    EXPECT_EQ(c.run_task["payload"]["model"], "paraformer-realtime-v2");
    EXPECT_EQ(c.run_task["payload"]["parameters"], json({{"format", "mp3"}, {"sample_rate", 16000}}));
    EXPECT_EQ(c.finish_task["header"]["action"], "finish-task");
    // Both commands must carry the same task id, since the id is what ties the finish to the task
    // that was started.
    EXPECT_EQ(c.finish_task["header"]["task_id"], c.run_task["header"]["task_id"]);
    // The client has to wait for the server's started event before sending audio; any frame sent
    // earlier would be counted here.
    EXPECT_EQ(c.audio_before_started, 0u);
    ASSERT_GT(c.audio_frames, 0u);

    // What reached the service is the 16 kHz mono MP3, whole.
    const fs::path got = roots.dir() / "received.mp3";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and
    // ffprobe then reads a complete file.
    std::ofstream(got, std::ios::binary) << c.audio;
    EXPECT_EQ(audio_shape(got), "mp3,16000,1");
    EXPECT_TRUE(mono_temp_files().empty());
}

// The setting gives "en", and an explicit argument takes precedence over it, giving "yue". Neither
// reaches the service.
TEST_F(Recognition, TheLanguageArgumentOrSettingOnlyLabelsTheResult) {
    server.set_sentences({{0, 500, "hello"}});
    use_user_key(FakeAsrServer::key());
    shell::settings::update_partial({{"asr", {{"language", "en"}}}});
    EXPECT_EQ(transcribe_audio(audio)->language, "en");
    EXPECT_EQ(transcribe_audio(audio, std::string("yue"))->language, "yue");
    // The two parameters are format and sample_rate, so a language sent along would raise the
    // count to three.
    for (const auto& c : server.connections()) EXPECT_EQ(c.run_task["payload"]["parameters"].size(), 2u);
}

TEST_F(Recognition, RefusalsAndFailuresGiveNothingLoggedWithoutTheKey) {
    struct Case {
        const char* name;
        std::string key;
        FakeAsrServer::Fault fault;
        std::string logged;
    };
    // The bad key is refused during the handshake, while the other rows connect and fail at later
    // stages. The dropped connection is matched by the common prefix alone, with the rest of its
    // message left open.
    const std::vector<Case> cases = {
        {"bad key", "sk-wrong-key-987654", FakeAsrServer::Fault::none,
         "DashScope sync call failed: handshake declined: HTTP 401"},
        {"task-failed on run-task", FakeAsrServer::key(), FakeAsrServer::Fault::fail_on_run_task,
         "DashScope sync call failed: task-failed: Throttling.Quota: quota gone"},
        {"task-failed after the audio", FakeAsrServer::key(), FakeAsrServer::Fault::fail_after_audio,
         "DashScope sync call failed: task-failed: Throttling.Quota: quota gone"},
        {"connection dropped", FakeAsrServer::key(), FakeAsrServer::Fault::drop_after_started,
         "DashScope sync call failed: "},
    };
    // Gives the fake a usable sentence, so a failure that was wrongly ignored would show up as a
    // transcript.
    server.set_sentences({{0, 500, "never seen"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_fault(c.fault, "Throttling.Quota", "quota gone");
        // A new capture for each row, so a message logged by an earlier row cannot satisfy the
        // check of a later one.
        testing::LogCapture logs;
        ASRService service("dashscope", c.key);
        EXPECT_FALSE(service.transcribe(audio).has_value());
        EXPECT_TRUE(logs.contains(c.logged)) << ::testing::PrintToString(logs.lines());
        EXPECT_FALSE(logged_key(logs));
        const auto lines = logs.lines();
        // logged_key looks for the accepted key, which is not the one used in the bad-key row.
        // This check covers the key that was actually passed in.
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(c.key) != std::string::npos; }));
        EXPECT_TRUE(mono_temp_files().empty());
    }
    // The count runs over all rows: one handshake was declined, so the other three failures
    // happened after a connection was accepted.
    EXPECT_EQ(server.declined(), 1);
}

TEST_F(Recognition, NothingIsAskedWithoutUserKeyModeProviderKeyOrFile) {
    testing::LogCapture logs;
    shell::settings::update_partial({{"asr", {{"mode", "off"}}}});
    EXPECT_FALSE(transcribe_audio(audio).has_value());
    EXPECT_TRUE(logs.contains("asr.mode != user_key (got 'off'); skipping local ASR"));

    // From here on mode and key are valid, so the missing file is what stops the call.
    use_user_key(FakeAsrServer::key());
    EXPECT_FALSE(transcribe_audio(roots.dir() / "missing.mp3").has_value());
    EXPECT_TRUE(logs.contains("audio not found: " + (roots.dir() / "missing.mp3").string()));

    // With no key argument and the variable cleared in SetUp, there is no source left for a key.
    ASRService keyless("dashscope", std::nullopt);
    EXPECT_EQ(keyless.provider, "dashscope");
    EXPECT_FALSE(keyless.transcribe(audio).has_value());
    EXPECT_TRUE(logs.contains("DASHSCOPE_API_KEY not set"));

    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(mono_temp_files().empty());
}

TEST_F(Recognition, TheEnvironmentKeyStandsInForAMissingOne) {
    server.set_sentences({{0, 500, "env"}});
    roots.guard().set("DASHSCOPE_API_KEY", FakeAsrServer::key());
    // The fake declines wrong keys, so getting a transcript proves that the key came from the
    // environment. An unknown provider name falls back to dashscope.
    ASRService service("anything", std::nullopt);
    EXPECT_EQ(service.provider, "dashscope");
    auto r = service.transcribe(audio);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "env");
}

TEST_F(Recognition, AFileFfmpegCannotReadFailsBeforeAnyConnection) {
    const fs::path junk = roots.dir() / "junk.mp3";
    std::ofstream(junk) << "this is not audio";
    testing::LogCapture logs;
    // The key is valid, so the unreadable file is the one obstacle. Conversion comes before
    // connecting, which is why the server sees no connection at all.
    ASRService service("dashscope", FakeAsrServer::key());
    EXPECT_FALSE(service.transcribe(junk).has_value());
    EXPECT_TRUE(logs.contains("ffmpeg failed: "));
    EXPECT_TRUE(server.connections().empty());
    EXPECT_TRUE(mono_temp_files().empty());
}

}  // namespace
}  // namespace tarnwicket::media
