/*
 * Turns a video id into a file name stem, leaving ids that are already plain and short untouched.
 */
#include "media/file_names.h"

#include "util/text.h"

namespace tarnwicket::media {

namespace {
bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}
}  // namespace

std::string safe_file_stem(const std::string& video_id) {
    bool ok = !video_id.empty() && video_id.front() != '.' && video_id.size() <= 200;
    for (char c : video_id) ok = ok && plain(c);
    if (ok) return video_id;
    std::string out;
    // For example, "a/b" becomes "a_b_" plus ten hash digits; cutting at 120 bytes keeps long ids
    // within 131.
    for (char c : video_id.substr(0, 120)) out += plain(c) ? c : '_';
    if (!out.empty() && out.front() == '.') out.front() = '_';
    return out + "_" + util::md5_hex(video_id).substr(0, 10);
}

}  // namespace tarnwicket::media
