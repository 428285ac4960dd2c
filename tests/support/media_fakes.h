#pragma once
// Media-layer stand-ins for the tests: the fake media extractor put on PATH as "yt-dlp", and media
// files made by the real ffmpeg.
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket::testing {

// tests/support in the source tree.
std::filesystem::path support_dir();

// Puts tests/support/fake_media_extractor first on PATH under the name yt-dlp, in the given mode
// (see the script), for the life of the object.
class FakeExtractorOnPath {
public:
    explicit FakeExtractorOnPath(const std::string& mode);
    // Each run's arguments, in order.
    std::vector<std::vector<std::string>> runs() const;
    // The cookie file's text as the given run (1-based) saw it; empty when it got none.
    std::string cookies_of_run(int run) const;

private:
    util::TempDir dir_;
    EnvGuard env_;
};

// Real ffmpeg: `seconds` of a 440 Hz tone as an MP3 (or any format by the extension).
void make_tone(const std::filesystem::path& out, double seconds);
// Real ffmpeg: a small MP4 with a test picture and a tone.
void make_small_video(const std::filesystem::path& out, double seconds);

// Names of the entries of a directory (empty when it does not exist), sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace tarnwicket::testing
