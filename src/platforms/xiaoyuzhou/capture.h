#pragma once
// Xiaoyuzhou audio: the episode page names the podcast enclosure, stored as it comes; no browser.
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::platforms::xiaoyuzhou {

// The item's audio as a file in `out_dir`, or nothing (every failure is logged; nothing is thrown).
std::optional<std::filesystem::path> extract_audio_xiaoyuzhou(const std::string& video_url, const std::string& video_id,
                                          const std::filesystem::path& out_dir);

}  // namespace tarnwicket::platforms::xiaoyuzhou
