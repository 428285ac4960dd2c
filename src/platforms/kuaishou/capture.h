#pragma once
// Kuaishou audio by listening to the video page: the first MP4 from its media CDN.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::kuaishou {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_kuaishou(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::kuaishou
