#pragma once
// The platform's own subtitles of a video, through the media extractor (no media downloaded), kept in
// the subtitle cache and parsed from whichever of the four formats came: Bilibili JSON, json3, WebVTT,
// SubRip.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/transcript.h"

namespace tarnwicket::media {

// <cache root>/subtitles, created when missing.
std::filesystem::path subtitle_cache_dir();

// The subtitles of the video, or nothing when no file was obtained or it did not parse. Extractor
// failures are logged, never raised.
std::optional<TranscriptResult> get_subtitle(const std::string& video_url, const std::string& video_id,
                                             const std::string& platform = "");

// The files of `dir` whose names begin with the video id: every .json3, then .json, .vtt, .srt.
std::vector<std::filesystem::path> find_subtitle_files(const std::filesystem::path& dir, const std::string& video_id);

// Parses one file by its extension; nothing for another extension or a file that does not parse.
std::optional<TranscriptResult> parse_subtitle_file(const std::filesystem::path& file);

// The parsers on text already read (line ends normalised). They throw on malformed input.
TranscriptResult parse_bilibili_json(std::string_view text);
TranscriptResult parse_json3(std::string_view text);
TranscriptResult parse_vtt(std::string_view text);
TranscriptResult parse_srt(std::string_view text);

// "01:02:03,5" -> 3723.5; "02:03.5" -> 123.5; "3.5" -> 3.5. Throws std::invalid_argument otherwise.
double time_to_seconds(std::string_view value);

// The extractor's options for one subtitle run (before the URL), with the cookie file when given.
std::vector<std::string> subtitle_extractor_options(const std::filesystem::path& output_template,
                                                    const std::optional<std::filesystem::path>& cookie_file);

}  // namespace tarnwicket::media
