#include "support/media_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

fs::path support_dir() { return fs::path(TARNWICKET_SUPPORT_DIR); }

FakeExtractorOnPath::FakeExtractorOnPath(const std::string& mode) : dir_(fs::temp_directory_path(), "tw-fakebin-") {
    fs::create_symlink(support_dir() / "fake_media_extractor", dir_.path() / "yt-dlp");
    const char* path = std::getenv("PATH");
    env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("FAKE_EXTRACTOR_MODE", mode);
    env_.set("FAKE_EXTRACTOR_LOG", (dir_.path() / "runs.log").string());
}

std::vector<std::vector<std::string>> FakeExtractorOnPath::runs() const {
    std::vector<std::vector<std::string>> out;
    auto text = util::read_file(dir_.path() / "runs.log");
    // No log file yet means no runs, not an error.
    if (!text) return out;
    for (const auto& line : util::split(*text, '\n')) {
        if (line.empty()) continue;
        auto args = util::split(line, '\x1f');
        // A separator after the last argument leaves one empty piece: a, b and "" become a and b.
        // Just one piece is dropped, so a genuinely empty last argument survives.
        if (!args.empty() && args.back().empty()) args.pop_back();
        out.push_back(args);
    }
    return out;
}

std::string FakeExtractorOnPath::cookies_of_run(int run) const {
    return util::read_file(dir_.path() / ("runs.log.cookies." + std::to_string(run))).value_or("");
}

void make_tone(const fs::path& out, double seconds) {
    auto r = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                out.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make a tone: " + r.err);
}

void make_small_video(const fs::path& out, double seconds) {
    const std::string d = std::to_string(seconds);
    // testsrc draws in RGB, so yuv420p is forced to get the H.264 form players commonly accept; it
    // needs even sides, as 160x120 has.
    auto r = util::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=160x120:rate=10:duration=" + d, "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                "-c:a", "aac", "-shortest", "-movflags", "+faststart", out.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make a video: " + r.err);
}

std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code overloads end the loop on failure instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarnwicket::testing
