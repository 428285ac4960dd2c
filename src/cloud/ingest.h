#pragma once
// The cloud's transcript services, client side: the audio upload for paid recognition (a presigned
// direct upload where the cloud offers one, else multipart), the poll of a queued recognition, the
// shared-pool check, and the verification sample after a recognition with the user's own key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwicket::cloud {

// The recognition answer ({transcript_text, transcript_segments, ...}), {"status": "queued"},
// {"status": "quota_exceeded"}, or nothing on any other failure. Throws only for an unreadable 200
// answer to presign or ingest-oss, or an "oss" answer without upload_url or oss_key.
std::optional<nlohmann::json> upload_audio(const std::filesystem::path& audio_path, const std::string& platform,
                                           const std::string& platform_item_id, const std::string& video_url,
                                           const std::string& title = "",
                                           std::optional<int64_t> duration_sec = std::nullopt,
                                           const std::string& language = "zh",
                                           std::chrono::seconds timeout = std::chrono::seconds(300));

// {status, transcript_text, transcript_segments} or nothing (still running, as far as the caller
// knows). `account_id` is accepted but not sent.
std::optional<nlohmann::json> poll_result(const std::string& platform, const std::string& account_id,
                                          const std::string& external_id,
                                          std::chrono::seconds timeout = std::chrono::seconds(10));

// The shared pool's first record {has_transcript, has_subtitle, transcript_text}, or nothing (unknown).
std::optional<nlohmann::json> check_transcript(const std::string& platform, const std::string& account_id,
                                               const std::string& external_id,
                                               std::chrono::seconds timeout = std::chrono::seconds(8));

// Best effort; nothing when the sample is missing, the transcript blank, or the call failed.
std::optional<nlohmann::json> contribute_verify(const std::string& platform, const std::string& external_id,
                                                const std::filesystem::path& sample_path,
                                                const std::string& transcript_text, const std::string& language = "zh",
                                                std::chrono::seconds timeout = std::chrono::seconds(30));

}  // namespace tarnwicket::cloud
