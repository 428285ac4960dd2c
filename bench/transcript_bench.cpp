// Transcripts: parsing a two-hour subtitle file in each of the four formats, and one forced
// transcription of a 60-second clip against the fake recognizer on loopback, split into its steps:
// extraction (the real media extractor downloading a direct media URL from a loopback server and
// converting it to MP3), the 16 kHz mono conversion, recognition (the whole file over the WebSocket
// task), and the whole forced run in process and through POST /api/items/{id}/force_transcribe of a
// running server, asked as the UI asks (a browser's headers, one kept-alive connection).
#include <benchmark/benchmark.h>

#include <fstream>
#include <httplib.h>
#include <memory>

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
#include "support/media_fakes.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tw = tarnwicket;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kCueSeconds = 3;
// 7200 s at 3 s per cue make 2400 cues.
constexpr int kCues = 2 * 3600 / kCueSeconds;  // two hours

std::string stamp(double t, char frac_sep) {
    const int ms = static_cast<int>(t * 1000 + 0.5);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%c%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, frac_sep,
                  ms % 1000);
    return buf;
}

std::string cue_text(int i) { return "第" + std::to_string(i) + "句 这是一段用于测试的字幕文本 with some words"; }

// Writes the same 2400 cues in the format chosen by ext and returns the path. The two text formats
// grow in out during the loop, while the JSON formats collect an array that is dumped once at the
// end. An extension other than these four gives an empty file.
fs::path write_subtitle(const fs::path& dir, const std::string& ext) {
    std::string out;
    if (ext == ".vtt") out = "WEBVTT\n\n";
    json events = json::array(), body = json::array();
    for (int i = 0; i < kCues; ++i) {
        // Cues start every 3 s and last 2.5 s, which leaves a gap of half a second: cue 1 runs
        // from 3.0 to 5.5. The json3 branch states the same length as 2500 ms.
        const double a = i * kCueSeconds, b = a + kCueSeconds - 0.5;
        if (ext == ".vtt") out += stamp(a, '.') + " --> " + stamp(b, '.') + "\n<c>" + cue_text(i) + "</c>\n\n";
        if (ext == ".srt") out += std::to_string(i + 1) + "\n" + stamp(a, ',') + " --> " + stamp(b, ',') + "\n" + cue_text(i) + "\n\n";
        if (ext == ".json3")
            events.push_back({{"tStartMs", static_cast<int>(a * 1000)}, {"dDurationMs", 2500}, {"segs", {{{"utf8", cue_text(i)}}}}});
        if (ext == ".json") body.push_back({{"from", a}, {"to", b}, {"content", cue_text(i)}});
    }
    if (ext == ".json3") out = json{{"events", events}}.dump();
    if (ext == ".json") out = json{{"body", body}}.dump();
    fs::path p = dir / ("two_hours" + ext);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // caller parses it.
    std::ofstream(p, std::ios::binary) << out;
    return p;
}

// Writes the file once, then parses it by path in each iteration, so reading it is part of the
// time. The cues counter shows how many segments came back; 2400 were written.
void BM_ParseTwoHourSubtitle(benchmark::State& state, std::string ext) {
    tw::testing::ScratchRoots roots;
    const fs::path file = write_subtitle(roots.dir(), ext);
    size_t segments = 0;
    for (auto _ : state) {
        auto r = tw::media::parse_subtitle_file(file);
        if (!r) {
            state.SkipWithError("did not parse");
            return;
        }
        segments = r->segments.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["cues"] = static_cast<double>(segments);
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}
BENCHMARK_CAPTURE(BM_ParseTwoHourSubtitle, srt, std::string(".srt"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseTwoHourSubtitle, vtt, std::string(".vtt"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseTwoHourSubtitle, json3, std::string(".json3"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseTwoHourSubtitle, bilibili_json, std::string(".json"))->Unit(benchmark::kMillisecond);

// One private client with the fake recognizer, a 60-second clip as video and as cached MP3, and one
// douyin item.
struct Clip {
    tw::testing::ScratchRoots roots;
    tw::testing::FakeAsrServer asr;
    tw::testing::PageServer media;
    std::string video_bytes;
    fs::path mp3;
    int64_t item = 0;

    Clip() {
        // The map must be in the environment before load_host_map() runs, so that recognition
        // reaches the fake on loopback.
        roots.guard().set("TARNWICKET_HOST_MAP", json{{"dashscope.ws", asr.origin()}}.dump());
        tw::shell::load_host_map();
        tw::store::init_db();
        // Times are in milliseconds; the two sentences together span the 60-second clip.
        asr.set_sentences({{0, 30000, "前半分钟"}, {30000, 60000, "后半分钟"}});
        const fs::path video = roots.dir() / "clip60.mp4";
        tw::testing::make_small_video(video, 60.0);
        video_bytes = *tw::util::read_file(video);
        // The handler captures this and serves video_bytes, so a Clip must stay where it was
        // built.
        media.handle("/media/clip60.mp4", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(video_bytes, "video/mp4");
        });
        mp3 = roots.dir() / "clip60.mp3";
        tw::testing::make_tone(mp3, 60.0);
        // The forced run takes its key from these settings, while the recognition benchmark passes
        // the same key directly.
        tw::shell::settings::update_partial({{"asr",
                                              {{"mode", "user_key"},
                                               {"provider", "dashscope"},
                                               {"api_key", tw::testing::FakeAsrServer::key()},
                                               {"auto_run", false}}}});
        const int64_t acc = tw::store::add_account(tw::store::create_creator("bench"), "douyin", "u1", "bench");
        // The new row's id is read on the connection that inserted it, since last_insert_rowid()
        // belongs to a connection. 'clip60' is also the name under which
        // BM_ForcedTranscription60s_InProcess places the cached audio.
        item = tw::store::transact([&](tw::store::Connection& c) {
            c.run("INSERT INTO items (account_id, platform_item_id, title, url, duration_sec, published_at) "
                  "VALUES (?, 'clip60', 't', 'https://example.invalid/clip60', 60, '2024-06-03T05:25:46Z')",
                  acc);
            return c.last_insert_rowid();
        });
    }
};

void BM_ForcedTranscription60s_Extraction(benchmark::State& state) {
    Clip clip;
    for (auto _ : state) {
        auto p = tw::media::extract_audio_with_extractor(clip.media.url("/media/clip60.mp4"), "x60", "cctv");
        if (!p) {
            state.SkipWithError("no audio extracted");
            return;
        }
        // Deleting the result outside the timing lets each iteration begin without the last one's
        // audio.
        state.PauseTiming();
        tw::media::delete_audio("x60");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ForcedTranscription60s_Extraction)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ForcedTranscription60s_Conversion(benchmark::State& state) {
    Clip clip;
    for (auto _ : state) {
        auto p = tw::media::to_16k_mono_mp3(clip.mp3, "c60");
        if (!p) {
            state.SkipWithError("no conversion");
            return;
        }
        // clip.mp3 stays as the input; the converted file is removed off the clock, so the next
        // iteration starts as this one did.
        state.PauseTiming();
        fs::remove(*p);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ForcedTranscription60s_Conversion)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ForcedTranscription60s_Recognition(benchmark::State& state) {
    Clip clip;
    // Converted once ahead of the loop, so the iterations time recognition alone.
    auto mono = tw::media::to_16k_mono_mp3(clip.mp3, "r60");
    for (auto _ : state) {
        json answer = tw::media::dashscope_recognize(*mono, tw::testing::FakeAsrServer::key());
        benchmark::DoNotOptimize(answer);
    }
    state.counters["audio_KB"] = static_cast<double>(fs::file_size(*mono)) / 1e3;
}
BENCHMARK(BM_ForcedTranscription60s_Recognition)->Unit(benchmark::kMillisecond)->Iterations(10);

// The whole forced run from a cached file: conversion, recognition, the verify sample, the store.
void BM_ForcedTranscription60s_InProcess(benchmark::State& state) {
    Clip clip;
    for (auto _ : state) {
        state.PauseTiming();
        // Each run starts with the clip in the cache, whatever the last run left there. The item's
        // URL is under .invalid, a name that does not resolve, so the audio has to come from this
        // file.
        fs::copy_file(clip.mp3, tw::media::cached_path("clip60"), fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        auto r = tw::media::force_transcribe_one(clip.item);
        // A run that ended early would look fast, so a status other than done stops the benchmark.
        if (r.status != "done") {
            state.SkipWithError(("forced run ended " + r.status).c_str());
            return;
        }
    }
}
BENCHMARK(BM_ForcedTranscription60s_InProcess)->Unit(benchmark::kMillisecond)->Iterations(5);

// Builds its own setup rather than a Clip because the work happens in another process: the server
// gets its settings through a file and the host map through its environment, and both must be
// ready before it starts.
void BM_ForcedTranscription60s_Http(benchmark::State& state) {
    tw::testing::FakeAsrServer asr;
    asr.set_sentences({{0, 30000, "前半分钟"}, {30000, 60000, "后半分钟"}});
    tw::util::TempDir config(fs::temp_directory_path(), "tw-bench-");
    fs::create_directories(config.path() / "config");
    tw::util::write_file_atomic(config.path() / "config" / "settings.json",
                                json{{"asr",
                                      {{"mode", "user_key"},
                                       {"provider", "dashscope"},
                                       {"api_key", tw::testing::FakeAsrServer::key()}}}}
                                    .dump());
    tw::testing::ServerProcess server({{"TARNWICKET_CONFIG_DIR", (config.path() / "config").string()},
                                       {"TARNWICKET_HOST_MAP", json{{"dashscope.ws", asr.origin()}}.dump()}});
    // While this object exists, the store functions called here work on the server's database. It
    // sits in an optional so that reset() can end this once the item is in place, before the first
    // request.
    std::optional<tw::testing::UseDatabase> use_db(std::in_place, server.db_file());
    const int64_t acc = tw::store::add_account(tw::store::create_creator("bench"), "douyin", "u1", "bench");
    const int64_t item = tw::store::transact([&](tw::store::Connection& c) {
        c.run("INSERT INTO items (account_id, platform_item_id, title, url, duration_sec, published_at) "
              "VALUES (?, 'clip60', 't', 'https://example.invalid/clip60', 60, '2024-06-03T05:25:46Z')",
              acc);
        return c.last_insert_rowid();
    });
    use_db.reset();
    const fs::path mp3 = config.path() / "clip60.mp3";
    tw::testing::make_tone(mp3, 60.0);
    // Built from the server's roots because cached_path() would run in this process, not in the
    // server's. The name matches the item's platform_item_id.
    const fs::path cached = server.roots() / "cache" / "audio" / "clip60.mp3";
    fs::create_directories(cached.parent_path());

    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    // The answer comes after the whole forced run, so the client waits up to 120 s for data.
    client.set_read_timeout(120, 0);
    const httplib::Headers headers = {
        {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Origin", "http://127.0.0.1:" + std::to_string(server.port())},
        {"Referer", "http://127.0.0.1:" + std::to_string(server.port()) + "/"}};
    const std::string path = "/api/items/" + std::to_string(item) + "/force_transcribe";
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(mp3, cached, fs::copy_options::overwrite_existing);
        state.ResumeTiming();
        auto res = client.Post(path, headers, "", "application/json");
        // The order matters: without an answer, or with an HTTP status other than 200, the body is
        // not parsed. A JSON object without a status field gives an empty string, which counts as
        // a failure.
        if (!res || res->status != 200 || json::parse(res->body).value("status", "") != "done") {
            state.SkipWithError(res ? res->body.c_str() : "no answer");
            return;
        }
    }
}
BENCHMARK(BM_ForcedTranscription60s_Http)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
