#pragma once
// Speech recognition with the user's own DashScope key: the adapter that reads the ASR settings, the
// recognition service that converts the audio to 16 kHz mono and sends the whole file to the
// real-time model over its WebSocket protocol, and the parsing of what comes back.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "media/transcript.h"

namespace tarnwicket::media {

inline constexpr const char* ASR_MODEL = "paraformer-realtime-v2";
inline constexpr const char* ASR_MONO_PREFIX = "tarnwicket_mono_";

// Settings-driven entry for the pipeline: nothing when asr.mode is not "user_key", no provider is
// set, the file is missing, no key is known or recognition failed. Never throws.
std::optional<TranscriptResult> transcribe_audio(const std::filesystem::path& audio_path,
                                                 const std::optional<std::string>& language = std::nullopt);

class ASRService {
public:
    // The provider is always "dashscope"; without a key, DASHSCOPE_API_KEY from the environment.
    ASRService(const std::string& provider, std::optional<std::string> api_key);
    // Nothing on any failure (logged, the key never among it). Never throws.
    std::optional<TranscriptResult> transcribe(const std::filesystem::path& audio_path,
                                               const std::string& language = "zh");

    std::string provider;
    std::optional<std::string> api_key;

private:
    std::optional<TranscriptResult> transcribe_dashscope(const std::filesystem::path& audio_path,
                                                         const std::string& language);
};

// One recognition task on an already converted 16 kHz mono MP3: the final sentences in arrival
// order, as the answer {"output": {"sentence": [...]}}. Throws std::runtime_error when the task
// failed, the handshake was refused or the connection broke.
nlohmann::json dashscope_recognize(const std::filesystem::path& mono_mp3, const std::string& api_key);

// The answer's sentences (under output -> sentence, a list or a single object) as a transcript:
// empty texts skipped, one sentence per begin time (the later wins), ordered by begin time, texts
// joined with nothing between them. Nothing for no answer or no usable sentence.
std::optional<TranscriptResult> parse_recognition_result(const std::optional<nlohmann::json>& answer,
                                                         const std::string& language);

}  // namespace tarnwicket::media
