#pragma once
// The transcript pipeline: turns a pending item into text (the platform's subtitles, then a transcript
// another client shared through the cloud, then speech recognition by the user's ASR settings, locally
// with the user's key or by the cloud's paid recognition) and stores what happened as the item's
// transcript_status and transcript_source. This unit alone decides those two columns' values.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "media/transcript.h"

namespace tarnwicket::media {

inline constexpr const char* VERIFY_SAMPLE_PREFIX = "vfy_sample_";
inline constexpr double CLOUD_QUOTA_BLOCK_SEC = 3600;

// The duration cap in seconds: max(60, TARNWICKET_MAX_ASR_MIN) minutes, 14400 s when the variable is
// not a whole number. Read once, at the first use.
long long max_asr_duration_sec();
// The same rule on a given value (unset: the default of 240 minutes).
long long asr_duration_cap_from(const std::optional<std::string>& minutes);

// The process-wide pause of automatic cloud recognition after the cloud said the quota is gone.
void mark_cloud_quota_blocked();
bool cloud_quota_blocked();

// What the pipeline asks of the cloud link. A call left empty finds nothing: no shared transcript, no
// upload answer, no poll answer; the verify upload and the immediate push do nothing.
struct AudioUpload {
    std::filesystem::path audio;
    std::string platform;
    std::string platform_item_id;
    std::string video_url;
    std::string title;
    std::optional<int64_t> duration_sec;
};
struct TranscriptCloud {
    // (platform, account_id = the account's platform_uid, external_id = platform_item_id)
    std::function<std::optional<nlohmann::json>(const std::string&, const std::string&, const std::string&)>
        check_transcript;
    std::function<std::optional<nlohmann::json>(const AudioUpload&)> upload_audio;
    std::function<std::optional<nlohmann::json>(const std::string&, const std::string&, const std::string&)>
        poll_result;
    // (platform, external_id, sample file, full transcript text)
    std::function<std::optional<nlohmann::json>(const std::string&, const std::string&, const std::filesystem::path&,
                                                const std::string&)>
        contribute_verify;
    std::function<nlohmann::json(int)> push_pending_to_cloud;
};
void set_transcript_cloud(TranscriptCloud cloud);

// Counts by result word of up to `limit` pending items, newest published_at first.
nlohmann::ordered_json process_pending(int limit = 5);

// One pending item: "skipped" (missing or not pending), "done", "failed", "unsupported",
// "no_subtitle", "asr_failed", "asr_queued" or "asr_quota_exceeded". Throws only what audio
// extraction raises (the fetch-slot time-out).
std::string process_one_item(int64_t item_id);

struct ForceResult {
    std::string status;
    std::string source;
    std::string message;
};
// The user's explicit request, whatever the item's state and asr.auto_run say.
ForceResult force_transcribe_one(int64_t item_id);

// Items the cloud is still recognising: {"done", "failed", "pending"} counts of up to `limit` of them.
nlohmann::ordered_json drain_queued_asr(int limit = 20);

// Back to "pending" with empty texts and not yet reported; false when no such item.
bool reset_transcript(int64_t item_id);

// The steps the pipeline takes from its neighbours in this folder, replaceable where a test must make
// one fail in a way the real step cannot be made to (a subtitle step that raises, an extraction
// that throws). An empty function means the real step.
struct TranscriptSteps {
    std::function<std::optional<TranscriptResult>(const std::string&, const std::string&, const std::string&)> get_subtitle;
    std::function<std::optional<std::filesystem::path>(const std::string&, const std::string&, const std::string&)>
        extract_audio;
};
void set_transcript_steps_for_tests(TranscriptSteps steps);

// What the transcripts of one server keep in memory: the pause of automatic cloud recognition after a
// quota answer and the duration cap read once from TARNWICKET_MAX_ASR_MIN. The assembly's core owns one
// and binds it to the threads that work for its server (util/context.h); with nothing bound the
// process's own is used. A fresh one starts unblocked and reads the cap again.
struct PipelineState {
    // Unix seconds until which automatic cloud recognition waits; one value, read and written unlocked.
    std::atomic<double> quota_blocked_until{0};
    std::mutex cap_mu;
    std::optional<long long> cap;
};
PipelineState& current_pipeline_state();

}  // namespace tarnwicket::media
