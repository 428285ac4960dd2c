#pragma once
// Bilibili audio by listening to the video page: the DASH audio stream alone is downloaded, never the video.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::bilibili {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_bilibili(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::bilibili
