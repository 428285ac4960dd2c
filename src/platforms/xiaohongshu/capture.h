#pragma once
// Xiaohongshu audio: the note page's own state names the video stream; no network listening.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::xiaohongshu {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_xhs(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::xiaohongshu
