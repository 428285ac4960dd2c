/*
 * Builds yt-dlp command lines, runs them with a time limit and turns the output into a file path,
 * a JSON listing or a single field. Each call is a process of its own and no state is kept between
 * them. The download and the listing throw on failure, while the field lookup returns nothing.
 */
#include "media/media_extractor.h"

#include <stdexcept>

#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

std::string media_extractor_path() { return util::which("yt-dlp"); }

std::filesystem::path run_media_extractor(const std::string& extractor, const std::vector<std::string>& options,
                                          const std::string& url, std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {extractor};
    // The caller's options go before the fixed arguments. The "--" in front of the URL ends option
    // parsing, so a URL that begins with a dash is not read as an option.
    argv.insert(argv.end(), options.begin(), options.end());
    // An empty proxy is a direct connection: the extractor would otherwise honour http_proxy and friends.
    argv.insert(argv.end(), {"--proxy", "", "--print", "after_move:filepath", "--", url});
    util::RunOptions ro;
    ro.timeout = limit;
    auto r = util::run_process(argv, ro);
    if (!r.started) throw std::runtime_error("yt-dlp could not be started");
    if (r.timed_out) throw std::runtime_error("yt-dlp timed out");
    // Standard output serves as the message when the error stream is empty.
    if (r.exit_code != 0) throw std::runtime_error(util::trim(r.err.empty() ? r.out : r.err));
    std::string file;
    // The last line that is not blank wins, since the caller's options may print lines of their
    // own earlier.
    for (const auto& line : util::split(r.out, '\n'))
        if (!util::trim(line).empty()) file = util::trim(line);
    if (file.empty()) throw std::runtime_error("yt-dlp reported no file");
    return std::filesystem::path(file);
}

nlohmann::json media_extractor_flat_listing(const std::string& extractor, const std::string& url, int first_entries,
                                            std::chrono::milliseconds limit) {
    // The range starts at 1 and holds at least one entry: 20 gives "1-20", while 0 or less gives
    // "1-1".
    const std::string items = "1-" + std::to_string(first_entries < 1 ? 1 : first_entries);
    std::vector<std::string> argv = {extractor, "--flat-playlist", "--playlist-items", items, "--dump-single-json",
                                     "--quiet", "--no-warnings", "--skip-download", "--proxy", "", "--", url};
    util::RunOptions ro;
    ro.timeout = limit;
    auto r = util::run_process(argv, ro);
    if (!r.started) throw std::runtime_error("yt-dlp could not be started");
    if (r.timed_out) throw std::runtime_error("yt-dlp timed out");
    if (r.exit_code != 0) throw std::runtime_error(util::trim(r.err.empty() ? r.out : r.err));
    // With exceptions off, broken JSON gives a discarded value, which the object check below also
    // catches.
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    if (!doc.is_object()) throw std::runtime_error("yt-dlp printed no listing");
    return doc;
}

std::optional<std::string> media_extractor_print_field(const std::string& extractor, const std::string& url,
                                                       const std::string& field, std::chrono::milliseconds limit) {
    std::vector<std::string> argv = {extractor, "--skip-download", "--no-warnings", "--print", field,
                                     "--proxy",  "",               "--",            url};
    util::RunOptions ro;
    ro.timeout = limit;
    auto r = util::run_process(argv, ro);
    if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
    return util::trim(r.out);
}

}  // namespace tarnwicket::media
