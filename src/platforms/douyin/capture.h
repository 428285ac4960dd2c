#pragma once
// Douyin audio by listening to the video page: its separate video and audio streams, muxed, then the MP3.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::douyin {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_douyin(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::douyin
