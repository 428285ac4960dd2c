#pragma once
// What every transcript producer hands to the pipeline: subtitles, local speech recognition and the
// cloud's recognition all give one TranscriptResult.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwicket::media {

struct TranscriptSegment {
    double start = 0;  // seconds
    double end = 0;    // seconds
    std::string text;
    bool operator==(const TranscriptSegment&) const = default;
};

struct TranscriptResult {
    std::string text;
    std::vector<TranscriptSegment> segments;
    std::string language;
    bool operator==(const TranscriptResult&) const = default;
};

// The stored form of segments: a JSON array of {"start", "end", "text"} in that key order, non-ASCII
// written as it is; the empty string when there are none.
std::string segments_json(const std::vector<TranscriptSegment>& segments);

}  // namespace tarnwicket::media
