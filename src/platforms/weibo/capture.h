#pragma once
// Weibo audio by listening to the post page: the first MP4 from its media CDN.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::weibo {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_weibo(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::weibo
