/*
 * Turns an audio file into a transcript with DashScope speech recognition. transcribe_audio reads
 * the settings and decides whether to run at all; an ASRService then has ffmpeg make a mono 16 kHz
 * MP3, dashscope_recognize streams it over a WebSocket and gathers the finished sentences, and
 * parse_recognition_result orders them into text and segments. dashscope_recognize reports trouble
 * by throwing; the layers above it log the error and return nothing, so callers of
 * transcribe_audio check for an empty result.
 */
#include "media/asr.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "media/temp_file.h"
#include "net/websocket.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.asr");
    return l;
}

constexpr auto CONNECT_LIMIT = std::chrono::seconds(15);
constexpr auto STARTED_LIMIT = std::chrono::seconds(30);
constexpr auto SEND_LIMIT = std::chrono::seconds(60);
// The service keeps talking (results, heartbeats) while it works through a long file; this long a
// silence means it is gone.
constexpr auto RESULT_IDLE_LIMIT = std::chrono::seconds(120);
// A few KB per frame: the service takes a whole file in frames of this size as fast as the
// connection carries them.
constexpr std::size_t AUDIO_FRAME_BYTES = 8192;

// Text for a log line: invalid UTF-8 sequences become U+FFFD.
std::string utf8_replaced(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The first byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A bad sequence
        // costs one byte only, which keeps what follows it: C3 28 fails as a pair, C3 becomes
        // U+FFFD, and 28 is then read as an ordinary "(".
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size() || !util::is_valid_utf8(s.substr(i, len))) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// A missing key, a value of another type or a v that is no object all give an empty string, so
// callers can read answers of unexpected shape without checks of their own.
std::string json_text(const json& v, const char* key) {
    if (!v.is_object()) return "";
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

double json_number(const json& v, const char* key) {
    if (!v.is_object()) return 0;
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return 0;
    return it->get<double>();
}

json task_header(const std::string& action, const std::string& task_id) {
    json h = json::object();
    h["action"] = action;
    h["task_id"] = task_id;
    h["streaming"] = "duplex";
    return h;
}

std::string failure_text(const json& header) {
    return "task-failed: " + json_text(header, "error_code") + ": " + json_text(header, "error_message");
}

}  // namespace

json dashscope_recognize(const fs::path& mono_mp3, const std::string& api_key) {
    std::ifstream in(mono_mp3, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + mono_mp3.string());

    const std::string url = shell::host_url("dashscope.ws", "/api-ws/v1/inference");
    auto ws = net::websocket_connect(
        url, {{"Authorization", "Bearer " + api_key}, {"user-agent", std::string("tarnwicket/") + shell::VERSION}},
        CONNECT_LIMIT);

    const std::string task_id = util::random_hex(16);
    json run = json::object();
    run["header"] = task_header("run-task", task_id);
    run["payload"] = {{"task_group", "audio"},
                      {"task", "asr"},
                      {"function", "recognition"},
                      {"model", ASR_MODEL},
                      {"parameters", {{"format", "mp3"}, {"sample_rate", 16000}}},
                      {"input", json::object()}};
    ws->send_text(run.dump(), SEND_LIMIT);

    json sentences = json::array();
    // Events of this task; anything else on the connection is not ours to read.
    auto next_event = [&](std::chrono::milliseconds limit) -> std::pair<std::string, json> {
        // Skips binary frames and text that is no JSON object, and turns task-failed into an
        // exception wherever it arrives. The limit applies to each read anew, so skipped messages
        // extend the wait. A header without an event name yields an empty event, which both loops
        // below pass over.
        for (;;) {
            net::WebSocketMessage m = ws->read(limit);
            if (m.binary) continue;
            json ev = json::parse(m.data, nullptr, false);
            if (ev.is_discarded() || !ev.is_object()) continue;
            const json header = ev.value("header", json::object());
            const std::string event = json_text(header, "event");
            if (event == "task-failed") throw std::runtime_error(failure_text(header));
            return {event, ev};
        }
    };

    // Audio goes out only after task-started. Other events are passed over, but an early
    // task-finished has to stop the loop, as no start would follow it.
    for (;;) {
        auto [event, ev] = next_event(STARTED_LIMIT);
        if (event == "task-started") break;
        if (event == "task-finished") throw std::runtime_error("task finished before it started");
    }

    std::string frame(AUDIO_FRAME_BYTES, '\0');
    // The last read usually falls short and sets the stream's fail state, but gcount still gives
    // its bytes: 20000 bytes go out as 8192, 8192 and 3616. With an exact multiple such as 16384
    // the stream is still good after the second frame, and the third read yields 0 bytes and ends
    // the loop.
    while (in) {
        in.read(frame.data(), static_cast<std::streamsize>(frame.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        ws->send_binary(std::string_view(frame.data(), n), SEND_LIMIT);
    }

    // Tells the service that the audio is complete; it then sends the remaining results and
    // task-finished, which the loop below waits for.
    json finish = json::object();
    finish["header"] = task_header("finish-task", task_id);
    finish["payload"] = {{"input", json::object()}};
    ws->send_text(finish.dump(), SEND_LIMIT);

    for (;;) {
        auto [event, ev] = next_event(RESULT_IDLE_LIMIT);
        if (event == "task-finished") break;
        if (event != "result-generated") continue;
        const json payload = ev.value("payload", json::object());
        // value() throws on anything but an object, so each level is checked before the next is
        // opened.
        const json output = payload.is_object() ? payload.value("output", json::object()) : json::object();
        const json sentence = output.is_object() ? output.value("sentence", json()) : json();
        if (!sentence.is_object()) continue;
        if (sentence.value("heartbeat", false) == true) continue;
        // Interim results repeat a sentence while it grows; only the closed version is kept, so
        // its text does not appear several times.
        if (sentence.value("sentence_end", false) != true) continue;
        sentences.push_back(sentence);
    }
    ws->close(std::chrono::seconds(5));
    return json{{"output", {{"sentence", sentences}}}};
}

std::optional<TranscriptResult> parse_recognition_result(const std::optional<json>& answer, const std::string& language) {
    if (!answer || answer->is_null()) {
        log()->warn("DashScope returned None");
        return std::nullopt;
    }
    json list;
    if (answer->is_object()) {
        auto out = answer->find("output");
        if (out != answer->end() && out->is_object()) {
            auto s = out->find("sentence");
            if (s != out->end()) list = *s;
        }
    }
    if (list.is_object()) list = json::array({list});
    if (!list.is_array() || list.empty()) {
        log()->warn("DashScope returned no sentences");
        return std::nullopt;
    }
    struct Kept {
        double end;
        std::string text;
    };
    std::map<double, Kept> by_begin;  // ordered by begin time; a later sentence replaces an earlier one
    for (const auto& s : list) {
        std::string text = json_text(s, "text");
        if (text.empty()) continue;
        by_begin[json_number(s, "begin_time")] = Kept{json_number(s, "end_time"), std::move(text)};
    }
    if (by_begin.empty()) return std::nullopt;
    TranscriptResult r;
    r.language = language;
    for (const auto& [begin, k] : by_begin) {
        r.text += k.text;
        // Times arrive in milliseconds and leave in seconds: begin 1500 and end 3200 become 1.5
        // and 3.2. The full text above joins the sentences without a separator.
        r.segments.push_back({begin / 1000.0, k.end / 1000.0, k.text});
    }
    return r;
}

// The asked provider name is ignored. A key passed in wins over DASHSCOPE_API_KEY, and an empty
// string counts as no key in both places; a missing key is reported only when transcribing.
ASRService::ASRService(const std::string& /*asked*/, std::optional<std::string> key) : provider("dashscope") {
    if (key && !key->empty()) {
        api_key = std::move(key);
    } else if (const char* env = std::getenv("DASHSCOPE_API_KEY"); env && *env) {
        api_key = std::string(env);
    }
    log()->info("Initialized ASR service: dashscope");
}

std::optional<TranscriptResult> ASRService::transcribe(const fs::path& audio_path, const std::string& language) {
    std::error_code ec;
    if (!fs::exists(audio_path, ec)) {
        log()->error("Audio file not found: {}", audio_path.string());
        return std::nullopt;
    }
    try {
        return transcribe_dashscope(audio_path, language);
    } catch (const std::exception& e) {
        log()->error("ASR transcription failed: {}", e.what());
        return std::nullopt;
    }
}

std::optional<TranscriptResult> ASRService::transcribe_dashscope(const fs::path& audio_path, const std::string& language) {
    if (!api_key || api_key->empty()) {
        log()->error("DASHSCOPE_API_KEY not set");
        return std::nullopt;
    }
    std::optional<json> answer;
    {
        const fs::path mono_path = make_temp_file(ASR_MONO_PREFIX, ".mp3");
        // This guard lives to the end of the block, whichever way it is left, so the conversion
        // and the upload both have to finish inside it.
        RemoveOnExit mono(mono_path);
        util::RunOptions ro;
        ro.timeout = std::chrono::seconds(120);
        // Mono MP3 at 16000 Hz matches the format and sample_rate announced in run-task, so change
        // them together. The -y flag lets ffmpeg overwrite the output file without asking.
        auto r = util::run_process({"ffmpeg", "-i", audio_path.string(), "-ac", "1", "-ar", "16000", "-y",
                                    mono_path.string()},
                                   ro);
        // The exit code says something only if the process started and was not timed out, hence
        // this order. The two throws are logged by transcribe.
        if (!r.started) throw std::runtime_error("ffmpeg not found");
        if (r.timed_out) throw std::runtime_error("ffmpeg timed out after 120 s");
        if (r.exit_code != 0) {
            log()->error("ffmpeg failed: {}", utf8_replaced(util::utf8_prefix(r.err, 300)));
            return std::nullopt;
        }
        try {
            answer = dashscope_recognize(mono_path, *api_key);
        } catch (const std::exception& e) {
            log()->error("DashScope sync call failed: {}", e.what());
            return std::nullopt;
        }
    }
    return parse_recognition_result(answer, language);
}

std::optional<TranscriptResult> transcribe_audio(const fs::path& audio_path, const std::optional<std::string>& language) {
    try {
        const auto s = shell::settings::load();
        const json asr = s.contains("asr") && s["asr"].is_object() ? json(s["asr"]) : json::object();
        const std::string mode = json_text(asr, "mode").empty() ? "off" : json_text(asr, "mode");
        // Only the exact mode "user_key" goes on; a missing or non-string mode counts as "off".
        if (mode != "user_key") {
            log()->info("asr.mode != user_key (got '{}'); skipping local ASR", mode);
            return std::nullopt;
        }
        // The argument comes first, then the setting, then "zh". The language is not sent to the
        // service; it only labels the result.
        std::string lang = language.value_or("");
        if (lang.empty()) lang = json_text(asr, "language");
        if (lang.empty()) lang = "zh";
        const std::string provider = json_text(asr, "provider");
        if (provider.empty()) {
            log()->warn("asr.provider not set; skipping");
            return std::nullopt;
        }
        std::error_code ec;
        if (!fs::exists(audio_path, ec)) {
            log()->warn("audio not found: {}", audio_path.string());
            return std::nullopt;
        }
        const std::string key = json_text(asr, "api_key");
        ASRService service(provider, key.empty() ? std::nullopt : std::optional<std::string>(key));
        return service.transcribe(audio_path, lang);
    } catch (const std::exception& e) {
        log()->error("ASR transcription failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::media
