#include "media/transcript.h"

namespace tarnwicket::media {

std::string segments_json(const std::vector<TranscriptSegment>& segments) {
    if (segments.empty()) return "";
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& s : segments) {
        nlohmann::ordered_json o;
        o["start"] = s.start;
        o["end"] = s.end;
        o["text"] = s.text;
        arr.push_back(std::move(o));
    }
    // Text from outside may hold broken UTF-8; it is replaced rather than failing the whole store.
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnwicket::media
