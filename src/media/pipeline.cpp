/*
 * Takes items from the database towards a stored transcript, trying platform subtitles first, then
 * a text already shared in the cloud, then speech recognition with the user's key or through the
 * cloud. process_pending feeds waiting items to process_one_item; force_transcribe_one walks a
 * similar path on request and does not need auto_run. Outcomes are stored through persist as a
 * status and a source. A job the cloud has queued stays asr_queued until drain_queued_asr polls
 * it. The hooks behind g_mu are shared by the whole process, while the length cap and the quota
 * block belong to the current pipeline state.
 */
#include "media/pipeline.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "media/asr.h"
#include "media/audio.h"
#include "media/platform_rules.h"
#include "media/subtitles.h"
#include "media/temp_file.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "shell/settings.h"
#include "store/db.h"
#include "util/context.h"
#include "util/ignored.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// A state bound to the calling thread wins over the process's own, so the length cap and quota
// block found here depend on which thread asks.
PipelineState& current_pipeline_state() {
    if (PipelineState* bound = util::bound_to_thread<PipelineState>()) return *bound;
    static PipelineState* process_state = new PipelineState;  // never destroyed: items may still run at exit
    return *process_state;
}

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.transcript_pipeline");
    return l;
}

// Guards both sets of hooks below. It is held only to copy or replace them, not while a hook runs.
std::mutex g_mu;
TranscriptCloud g_cloud;
TranscriptSteps g_steps;

double now_unix() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Hands out a copy, so a slow network call runs without the lock and a hook replaced meanwhile
// stays alive until the caller is done with it.
TranscriptCloud cloud() {
    std::lock_guard lk(g_mu);
    return g_cloud;
}

TranscriptSteps steps() {
    std::lock_guard lk(g_mu);
    return g_steps;
}

// A snapshot of one item joined with its account. Later changes to the row do not show here,
// including those made by persist.
struct Item {
    int64_t id = 0;
    int64_t account_id = 0;
    std::string url;
    std::string platform_item_id;
    std::string title;
    std::optional<int64_t> duration_sec;
    std::string published_at;
    std::string status;
    std::string platform;
    std::string platform_uid;
};

// The inner join means that an item without its account row reads as absent, just like an unknown
// id.
std::optional<Item> read_item(int64_t item_id) {
    return store::read([&](store::Connection& c) -> std::optional<Item> {
        auto s = c.prepare(
            "SELECT i.id, i.account_id, i.url, i.platform_item_id, i.title, i.duration_sec, i.published_at, "
            "i.transcript_status, a.platform, a.platform_uid FROM items i JOIN accounts a ON a.id = i.account_id "
            "WHERE i.id = ?");
        s.bind(1, item_id);
        if (!s.step()) return std::nullopt;
        Item it;
        it.id = s.get_int("id");
        it.account_id = s.get_int("account_id");
        it.url = s.get_text("url");
        it.platform_item_id = s.get_text("platform_item_id");
        it.title = s.get_text("title");
        // A missing duration stays distinct from a stored 0, though too_long lets both through.
        it.duration_sec = s.get_opt_int("duration_sec");
        it.published_at = s.get_text("published_at");
        it.status = s.get_text("transcript_status");
        it.platform = s.get_text("platform");
        it.platform_uid = s.get_text("platform_uid");
        return it;
    });
}

// One UPDATE. A stored text clears cloud_pushed_at so the push queue reports the item again with it.
void persist(int64_t item_id, const std::string& status, const std::string& source, const std::string& text = "",
             const std::string& segments = "") {
    store::transact([&](store::Connection& c) {
        // Without a text the update wipes an earlier transcript and its segments and leaves
        // cloud_pushed_at alone. Segments passed along with an empty text are not stored.
        if (!text.empty()) {
            c.run("UPDATE items SET transcript_status = ?, transcript_source = ?, transcript_text = ?, "
                  "transcript_segments = ?, cloud_pushed_at = NULL WHERE id = ?",
                  status, source, text, segments, item_id);
        } else {
            c.run("UPDATE items SET transcript_status = ?, transcript_source = ?, transcript_text = '', "
                  "transcript_segments = '' WHERE id = ?",
                  status, source, item_id);
        }
    });
}

// Segments as the cloud sent them: a JSON text kept as it is, anything else written out as JSON.
std::string cloud_segments(const json& answer) {
    auto it = answer.find("transcript_segments");
    // A missing field, null and an empty array all become an empty string, so the column has one
    // form for "no segments".
    if (it == answer.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array() && it->empty()) return "";
    // Invalid UTF-8 is replaced while writing. The default handler would throw and lose a
    // transcript that is otherwise usable.
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A missing key, a value of another type and an answer that is not an object all read as empty, so
// callers need only one check.
std::string text_of(const json& answer, const char* key) {
    if (!answer.is_object()) return "";
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

// The defaults apply when a setting is missing or has the wrong type: no recognition, nothing
// started automatically and no cloud access.
struct AsrSettings {
    std::string mode = "off";
    bool auto_run = false;
    std::string cloud_token;
    std::string cloud_endpoint;
};

// Settings are loaded afresh on each call, so a changed mode or token takes effect with the next
// item.
AsrSettings asr_settings() {
    AsrSettings a;
    const auto s = shell::settings::load();
    if (auto it = s.find("asr"); it != s.end() && it->is_object()) {
        if (auto m = it->find("mode"); m != it->end() && m->is_string()) a.mode = m->get<std::string>();
        if (auto r = it->find("auto_run"); r != it->end() && r->is_boolean()) a.auto_run = r->get<bool>();
    }
    if (auto t = s.find("cloud_token"); t != s.end() && t->is_string()) a.cloud_token = t->get<std::string>();
    if (auto e = s.find("cloud_endpoint"); e != s.end() && e->is_string()) a.cloud_endpoint = e->get<std::string>();
    return a;
}

std::optional<TranscriptResult> subtitle_step(const Item& it) {
    // A hook that was set replaces the real subtitle fetch; without one the module's own function
    // runs. extract_step chooses in the same way.
    auto fn = steps().get_subtitle;
    return fn ? fn(it.url, it.platform_item_id, it.platform) : get_subtitle(it.url, it.platform_item_id, it.platform);
}

std::optional<fs::path> extract_step(const Item& it) {
    auto fn = steps().extract_audio;
    return fn ? fn(it.url, it.platform_item_id, it.platform) : extract_audio(it.url, it.platform_item_id, it.platform);
}

bool too_long(const Item& it) {
    // An unknown or zero length counts as acceptable, and so does one equal to the cap. With a cap
    // of 14400 s, an item of 14400 s passes and one of 14401 s is refused.
    return it.duration_sec && *it.duration_sec != 0 && *it.duration_sec > max_asr_duration_sec();
}

// The shared pool: the text when another client already shared one (stored as "done"/"cloud_shared").
std::optional<std::string> pull_cloud_shared(const Item& it, const AsrSettings& s) {
    // Without a token the pool is not asked at all, and the caller goes on as after a miss.
    if (s.cloud_token.empty()) return std::nullopt;
    auto fn = cloud().check_transcript;
    if (!fn) return std::nullopt;
    std::optional<json> answer;
    try {
        answer = fn(it.platform, it.platform_uid, it.platform_item_id);
    } catch (const std::exception& e) {
        // A failed check counts as a miss, so trouble in the cloud does not keep the item from the
        // remaining steps.
        log()->warn("cloud transcript-check failed item={}: {}", it.id, e.what());
        return std::nullopt;
    }
    if (!answer || !answer->is_object() || answer->value("has_transcript", false) != true) return std::nullopt;
    const std::string text = text_of(*answer, "transcript_text");
    if (text.empty()) return std::nullopt;
    // Stored without segments, so a shared transcript has text only.
    persist(it.id, "done", "cloud_shared", text);
    log()->info("item={} cloud-shared transcript hit ({} chars)", it.id, util::utf8_length(text));
    return text;
}

// The first 25 s of the audio as a 16 kHz mono MP3 in the temp root; nothing when ffmpeg made none.
std::optional<fs::path> cut_verify_sample(const fs::path& audio) {
    // Declared outside the try block so that a temp file created before a failure can still be
    // found and removed below.
    fs::path sample;
    try {
        sample = make_temp_file(VERIFY_SAMPLE_PREFIX, ".mp3");
        util::RunOptions ro;
        ro.timeout = std::chrono::seconds(60);
        util::run_process({"ffmpeg", "-y", "-t", "25", "-i", audio.string(), "-ar", "16000", "-ac", "1", "-acodec",
                           "libmp3lame", "-b:a", "64k", sample.string()},
                          ro);
    } catch (const std::exception& e) {
        log()->warn("verify sample extract failed: {}", e.what());
    }
    // The run's own result is not looked at. A file with content is the sign of success, and an
    // empty one is deleted.
    if (!sample.empty() && file_size_or_zero(sample) > 0) return sample;
    if (!sample.empty()) {
        std::error_code ec;
        fs::remove(sample, ec);
    }
    return std::nullopt;
}

// The sample belongs to the thread from here on; it is removed whatever the upload does.
void start_verify_upload(const Item& it, const fs::path& sample, const std::string& text) {
    auto fn = cloud().contribute_verify;
    auto logger = log();
    try {
        // Everything is captured by value because the detached thread may outlive the caller and
        // its item. carry_context wraps the work so that the caller's context goes with it.
        std::thread(util::carry_context([fn, logger, platform = it.platform, external_id = it.platform_item_id, sample, text] {
            // Linux allows 15 characters in a thread name and refuses longer ones; this one has
            // 14.
            pthread_setname_np(pthread_self(), "contrib-verify");
            try {
                if (fn) {
                    auto answer = fn(platform, external_id, sample, text);
                    const std::string status = answer && answer->is_object() ? text_of(*answer, "status") : "";
                    logger->info("contribute-verify submitted item={} -> {}", external_id, status.empty() ? "None" : status);
                }
            } catch (const std::exception& e) {
                logger->warn("contribute-verify spawn error: {}", e.what());
            }
            // Reached with or without a hook, and after an exception caught above, so the sample
            // does not stay in the temp root.
            std::error_code ec;
            fs::remove(sample, ec);
        })).detach();
    } catch (const std::exception& e) {
        // If the thread could not be created, its own cleanup never runs, so the sample has to be
        // removed here.
        log()->warn("contribute-verify spawn error: {}", e.what());
        std::error_code ec;
        fs::remove(sample, ec);
    }
}

std::string try_local_asr(const Item& it) {
    // Checked before the audio is fetched, so an item over the cap costs neither a download nor a
    // call to the provider.
    if (too_long(it)) {
        log()->info("item={} 时长 {}s 超过 ASR 安全上限 {}s，跳过（防误烧 key）", it.id, *it.duration_sec,
                    max_asr_duration_sec());
        persist(it.id, "asr_failed", "asr_skipped_too_long");
        return "asr_failed";
    }
    auto audio = extract_step(it);
    if (!audio) {
        persist(it.id, "asr_failed", "asr_user_key_extract_failed");
        return "asr_failed";
    }
    std::optional<TranscriptResult> result;
    std::optional<fs::path> sample;
    try {
        result = transcribe_audio(*audio);
        // The sample has to be cut now, because the audio it comes from is deleted right after
        // this block.
        if (result && !result->text.empty()) sample = cut_verify_sample(*audio);
    } catch (const std::exception& e) {
        log()->error("local ASR error item={}: {}", it.id, e.what());
        // An exception is treated like an empty transcript: the item ends as asr_failed with the
        // provider's source word.
        result.reset();
    }
    delete_audio(it.platform_item_id);
    if (!result || result->text.empty()) {
        if (sample) {
            std::error_code ec;
            fs::remove(*sample, ec);
        }
        persist(it.id, "asr_failed", "asr_user_key_provider_failed");
        return "asr_failed";
    }
    // The thread takes its own copy of the text, so storing the transcript below does not wait for
    // the upload.
    if (sample) start_verify_upload(it, *sample, result->text);
    persist(it.id, "done", "asr_user_key", result->text, segments_json(result->segments));
    return "done";
}

// Returns the result word ("asr_quota_exceeded" where the stored status is "asr_failed").
std::string try_cloud_pack_asr(const Item& it) {
    if (too_long(it)) {
        log()->info("item={} 时长 {}s 超过 ASR 安全上限 {}s，跳过（防误耗配额）", it.id, *it.duration_sec,
                    max_asr_duration_sec());
        persist(it.id, "asr_failed", "asr_skipped_too_long");
        return "asr_failed";
    }
    auto audio = extract_step(it);
    if (!audio) {
        persist(it.id, "asr_failed", "asr_pack_extract_failed");
        return "asr_failed";
    }
    // The smaller file is optional. If the conversion gives nothing, the original audio is
    // uploaded instead.
    auto small = to_16k_mono_mp3(*audio, it.platform_item_id);
    std::optional<json> answer;
    try {
        auto fn = cloud().upload_audio;
        if (fn) answer = fn(AudioUpload{small.value_or(*audio), it.platform, it.platform_item_id, it.url, it.title,
                                        it.duration_sec});
    } catch (const std::exception& e) {
        log()->error("cloud ingest error item={}: {}", it.id, e.what());
        answer.reset();
    }
    // Deleted only after the upload has returned, since the upload may send this very file.
    delete_audio(it.platform_item_id);
    // The paths are compared because the conversion's result could be the original file, which
    // delete_audio has just dealt with.
    if (small && *small != *audio) {
        std::error_code ec;
        fs::remove(*small, ec);
    }
    // An unset upload hook, a failed call and an empty object all end here as the same cloud
    // failure.
    if (!answer || !answer->is_object() || answer->empty()) {
        persist(it.id, "asr_failed", "asr_pack_cloud_failed");
        return "asr_failed";
    }
    const std::string status = text_of(*answer, "status");
    if (status == "quota_exceeded") {
        // Starts the block that process_one_item checks, so following pending items are turned
        // away before their audio is extracted.
        mark_cloud_quota_blocked();
        persist(it.id, "asr_failed", "asr_pack_quota_exceeded");
        return "asr_quota_exceeded";
    }
    if (status == "queued") {
        // No text exists yet. The status keeps the item out of process_pending and makes it one of
        // the rows drain_queued_asr polls.
        persist(it.id, "asr_queued", "asr_pack_queued");
        return "asr_queued";
    }
    const std::string text = text_of(*answer, "transcript_text");
    // A status other than the two above is not examined further; the presence of text alone
    // decides between done and failed.
    if (text.empty()) {
        persist(it.id, "asr_failed", "asr_pack_cloud_failed");
        return "asr_failed";
    }
    persist(it.id, "done", "asr_pack", text, cloud_segments(*answer));
    return "done";
}

// Must run after persist has stored the text, because that is what clears cloud_pushed_at and
// makes the item due for a push. The transcript is already saved, so an error here is only logged
// and does not change the item's result.
void push_to_cloud_now() {
    const AsrSettings s = asr_settings();
    if (s.cloud_endpoint.empty() || s.cloud_token.empty()) return;
    try {
        auto fn = cloud().push_pending_to_cloud;
        if (!fn) return;
        json r = fn(10);
        log()->info("force_transcribe immediate push: {}", r.dump());
    } catch (const std::exception& e) {
        log()->warn("immediate push after transcribe failed (cron will retry): {}", e.what());
    }
}

}  // namespace

// Turns minutes into seconds with a floor of one hour: "90" gives 5400, while "30" is raised to 60
// minutes and gives 3600. A missing or unreadable value gives 14400, which is four hours.
long long asr_duration_cap_from(const std::optional<std::string>& minutes) {
    if (!minutes) return 240 * 60;
    auto v = util::parse_int(util::trim(*minutes));
    if (!v) return 14400;
    return std::max<long long>(60, *v) * 60;
}

long long max_asr_duration_sec() {
    auto& st = current_pipeline_state();
    std::lock_guard lk(st.cap_mu);
    // Read once per pipeline state and then kept, so changing the variable later has no effect on
    // a state that has already used it.
    if (!st.cap) st.cap = asr_duration_cap_from(shell::env_value("TARNWICKET_MAX_ASR_MIN"));
    return *st.cap;
}

// The end of the block is a wall-clock time held in memory only. A new pipeline state starts
// without this mark, and a further quota answer moves the end forward from the current time.
void mark_cloud_quota_blocked() { current_pipeline_state().quota_blocked_until = now_unix() + CLOUD_QUOTA_BLOCK_SEC; }
bool cloud_quota_blocked() { return now_unix() < current_pipeline_state().quota_blocked_until.load(); }

// Affects hooks fetched from now on. A call already under way keeps the copy it took.
void set_transcript_cloud(TranscriptCloud c) {
    std::lock_guard lk(g_mu);
    g_cloud = std::move(c);
}

void set_transcript_steps_for_tests(TranscriptSteps s) {
    std::lock_guard lk(g_mu);
    g_steps = std::move(s);
}

std::string process_one_item(int64_t item_id) {
    auto item = read_item(item_id);
    // Only pending items are worked on, so an id that was finished or reset to another status
    // since the batch was read is left alone.
    if (!item || item->status != "pending") return "skipped";
    const Item& it = *item;
    if (subtitle_supported(it.platform)) {
        std::optional<TranscriptResult> sub;
        try {
            sub = subtitle_step(it);
        } catch (const std::exception& e) {
            log()->warn("subtitle fetch failed item={}: {}", it.id, e.what());
            // A thrown error ends the item here, without trying audio. Only a fetch that returns
            // nothing moves on to the later steps.
            persist(it.id, "failed", "subtitle_error");
            return "failed";
        }
        if (sub) {
            persist(it.id, "done", "subtitle", sub->text, segments_json(sub->segments));
            return "done";
        }
    } else if (!audio_supported(it.platform)) {
        persist(it.id, "unsupported", "unsupported");
        return "unsupported";
    }
    // Reached with this condition true only by platforms that have subtitles but no audio support,
    // when no subtitle was found. The source word tells them apart from platforms with neither.
    if (!audio_supported(it.platform)) {
        persist(it.id, "unsupported", "no_audio_support");
        return "unsupported";
    }
    const AsrSettings s = asr_settings();
    // Asked before auto_run and the mode are looked at, so a shared text is taken even when
    // recognition is switched off.
    if (pull_cloud_shared(it, s)) return "done";
    // Comes before the mode check, so with auto_run off the item is stored as lazy_pending
    // whatever the mode is.
    if (!s.auto_run) {
        persist(it.id, "no_subtitle", "lazy_pending");
        return "no_subtitle";
    }
    if (s.mode == "off") {
        persist(it.id, "no_subtitle", "no_subtitle");
        return "no_subtitle";
    }
    if (s.mode == "user_key") return try_local_asr(it);
    if (s.mode == "cloud_pack") {
        // Checked before the audio is extracted. The item is stored as no_subtitle, so
        // process_pending does not pick it up again unless it is reset.
        if (cloud_quota_blocked()) {
            persist(it.id, "no_subtitle", "asr_pack_quota_blocked");
            return "no_subtitle";
        }
        return try_cloud_pack_asr(it);
    }
    log()->warn("unknown asr.mode '{}', treating as off", s.mode);
    persist(it.id, "no_subtitle", "no_subtitle");
    return "no_subtitle";
}

// The item's current status is not checked, so one that is already done or has failed runs again.
// Its stored transcript may be replaced, or wiped if the new attempt fails.
ForceResult force_transcribe_one(int64_t item_id) {
    auto item = read_item(item_id);
    if (!item) return {"not_found", "", "item 不存在"};
    const Item& it = *item;
    if (subtitle_supported(it.platform)) {
        std::optional<TranscriptResult> sub;
        try {
            sub = subtitle_step(it);
        } catch (const std::exception& e) {
            // Unlike in process_one_item, a subtitle error is only logged, and the request goes on
            // to the pool and to recognition.
            log()->warn("subtitle fetch failed item={}: {}", it.id, e.what());
        }
        if (sub) {
            persist(it.id, "done", "subtitle", sub->text, segments_json(sub->segments));
            return {"done", "subtitle", "字幕命中"};
        }
    }
    const AsrSettings s = asr_settings();
    // Comes before the audio check, so a platform without audio support can still receive a text
    // from the pool.
    if (auto text = pull_cloud_shared(it, s))
        return {"done", "cloud_shared", "云端池已有 (" + std::to_string(util::utf8_length(*text)) + " 字)，0 成本拉取"};
    if (!audio_supported(it.platform)) {
        persist(it.id, "unsupported", "unsupported");
        return {"unsupported", "", it.platform + " 暂不支持音频提取"};
    }
    // The row is left as it was, since a missing configuration says nothing about the item itself.
    if (s.mode == "off") return {"no_asr_config", "", "未配置 ASR — 到「设置 → AI 转录」打开自备 key"};
    if (s.mode == "user_key") {
        const std::string status = try_local_asr(it);
        if (status == "done") push_to_cloud_now();
        return {status, "asr_user_key", status == "done" ? "已用本地 key 跑完" : "本地 ASR 失败"};
    }
    if (s.mode == "cloud_pack") {
        // The quota block is not consulted here, so a forced request reaches the cloud even while
        // pending items are being held back.
        const std::string status = try_cloud_pack_asr(it);
        if (status == "done") push_to_cloud_now();
        std::string message = "云端 ASR 失败";
        if (status == "done") message = "已通过云端资源包跑完";
        else if (status == "asr_queued") message = "已提交云端转录，后台处理中，稍后自动回填（过一会刷新查看）";
        else if (status == "asr_quota_exceeded")
            message = "平台 ASR 额度已用完 —— 到「设置 → AI 转录」加购时长包，或改用自带 API key";
        // The status can be asr_quota_exceeded although the row says asr_failed, which lets the
        // caller tell the two cases apart.
        return {status, "asr_pack", message};
    }
    return {"no_asr_config", "", "未知 asr.mode=" + s.mode};
}

ordered_json process_pending(int limit) {
    // The ids are collected first, so the slow work on each item runs outside this read. Newest
    // items come first when there are more than the limit.
    std::vector<int64_t> ids = store::read([&](store::Connection& c) {
        std::vector<int64_t> out;
        auto s = c.prepare("SELECT id FROM items WHERE transcript_status = 'pending' ORDER BY published_at DESC LIMIT ?");
        s.bind(1, static_cast<int64_t>(limit));
        while (s.step()) out.push_back(s.int_at(0));
        return out;
    });
    ordered_json counts = ordered_json::object();
    for (int64_t id : ids) {
        std::string word;
        try {
            word = process_one_item(id);
        } catch (const std::exception& e) {
            log()->error("process_one_item crashed item={}: {}", id, e.what());
            // Marking the item can fail for the same reason as the work itself, for instance a
            // database error. The inner try keeps that from ending the whole batch.
            try {
                persist(id, "failed", "unexpected_error");
            } catch (const std::exception&) {
                util::note_ignored_error("media/pipeline: marking a crashed item failed");
            }
            word = "failed";
        }
        // Counts per result word, created as the words appear: results of done, skipped and done
        // give done 2 and skipped 1.
        counts[word] = counts.value(word, 0) + 1;
    }
    log()->info("transcript batch: {}", counts.dump());
    return counts;
}

ordered_json drain_queued_asr(int limit) {
    struct Row {
        int64_t id;
        std::string platform, platform_uid, platform_item_id;
    };
    std::vector<Row> rows = store::read([&](store::Connection& c) {
        std::vector<Row> out;
        auto s = c.prepare(
            "SELECT i.id, a.platform, a.platform_uid, i.platform_item_id FROM items i JOIN accounts a ON a.id = "
            "i.account_id WHERE i.transcript_status = 'asr_queued' LIMIT ?");
        s.bind(1, static_cast<int64_t>(limit));
        while (s.step()) out.push_back({s.int_at(0), s.text_at(1), s.text_at(2), s.text_at(3)});
        return out;
    });
    int done = 0, failed = 0, pending = 0;
    // One copy serves the whole batch. Without a hook no row is asked about, and all of them count
    // as pending.
    auto fn = cloud().poll_result;
    for (const auto& r : rows) {
        std::optional<json> answer;
        try {
            if (fn) answer = fn(r.platform, r.platform_uid, r.platform_item_id);
        } catch (const std::exception& e) {
            log()->warn("poll_result failed item={}: {}", r.id, e.what());
            // A failed poll leaves the row queued, so a later call asks again.
            answer.reset();
        }
        const std::string status = answer && answer->is_object() ? text_of(*answer, "status") : "";
        const std::string text = answer && answer->is_object() ? text_of(*answer, "transcript_text") : "";
        // Both parts are needed: "done" without a text falls through to pending and leaves the row
        // unchanged.
        if (status == "done" && !text.empty()) {
            persist(r.id, "done", "asr_pack", text, cloud_segments(*answer));
            push_to_cloud_now();
            ++done;
        } else if (status == "failed") {
            persist(r.id, "asr_failed", "asr_pack_cloud_failed");
            ++failed;
        } else {
            ++pending;
        }
    }
    if (done || failed) log()->info("drain_queued_asr: done={} failed={} pending={}", done, failed, pending);
    ordered_json out = ordered_json::object();
    out["done"] = done;
    out["failed"] = failed;
    out["pending"] = pending;
    return out;
}

bool reset_transcript(int64_t item_id) {
    // Returns whether a row was changed, so an unknown id gives false. Back at pending, the item
    // is accepted again by process_one_item.
    return store::transact([&](store::Connection& c) {
        return c.run("UPDATE items SET transcript_status = 'pending', transcript_source = '', transcript_text = '', "
                     "transcript_segments = '', cloud_pushed_at = NULL WHERE id = ?",
                     item_id) > 0;
    });
}

}  // namespace tarnwicket::media
