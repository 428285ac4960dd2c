#pragma once
// Running the media extractor's command-line program (yt-dlp) for one download: its output file is
// what it prints after the final move, and it never goes through a proxy taken from the environment.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::media {

// The extractor on PATH; empty when it is not installed.
std::string media_extractor_path();

// Runs `extractor` with `options` on `url` and returns the file it wrote. Throws std::runtime_error
// with the extractor's own message when it cannot be started, runs out of `limit`, fails or names no
// file.
std::filesystem::path run_media_extractor(const std::string& extractor, const std::vector<std::string>& options,
                                          const std::string& url, std::chrono::milliseconds limit);

// The flat listing of a page (a channel's or a user's videos): the extractor's one JSON document with
// the listing's own fields and its `entries`, asked for the first `first_entries` entries only, without
// downloading. Throws std::runtime_error with the extractor's message when it cannot be started, runs
// out of `limit`, fails or prints no JSON object.
nlohmann::json media_extractor_flat_listing(const std::string& extractor, const std::string& url, int first_entries,
                                            std::chrono::milliseconds limit);

// One field of a page's video as the extractor prints it (`--print <field>`, no download, no warnings),
// trimmed; "NA" when the page gives none. Nothing when the extractor cannot be started, runs out of
// `limit` or exits with a failure.
std::optional<std::string> media_extractor_print_field(const std::string& extractor, const std::string& url,
                                                       const std::string& field, std::chrono::milliseconds limit);

}  // namespace tarnwicket::media
