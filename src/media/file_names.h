#pragma once
// Video ids come from the platforms and end up in file names and in the media extractor's output
// template, so they are made safe first.
#include <string>

namespace tarnwicket::media {

// The id itself when it is made only of letters, digits, '-', '_' and '.' and does not begin with a
// point; otherwise those other characters become '_' and a short hash of the whole id is appended, so
// that two different ids never share a name. An empty id becomes "_" plus the hash.
std::string safe_file_stem(const std::string& video_id);

}  // namespace tarnwicket::media
