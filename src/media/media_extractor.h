#pragma once
// Running the media extractor's command-line program (yt-dlp) for one download: its output file is
// what it prints after the final move, and it never goes through a proxy taken from the environment.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwicket::media {

// The extractor on PATH; empty when it is not installed.
std::string media_extractor_path();

// Runs `extractor` with `options` on `url` and returns the file it wrote. Throws std::runtime_error
// with the extractor's own message when it cannot be started, runs out of `limit`, fails or names no
// file.
std::filesystem::path run_media_extractor(const std::string& extractor, const std::vector<std::string>& options,
                                          const std::string& url, std::chrono::milliseconds limit);

}  // namespace tarnwicket::media
