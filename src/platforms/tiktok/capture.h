#pragma once
// TikTok audio by listening to the video page: the player's video stream, fetched with the headers its CDN insists on.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::tiktok {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_tiktok(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::tiktok
