/*
 * Turns an episode page into an audio file on disk. The page is fetched first, the enclosure
 * address is read from the JSON in its data script, and the download is kept once the probe has
 * found valid audio in it. A file already stored for the same id ends the work before the
 * download, but after the page request. Expected failures are logged or passed on as an empty
 * result, and the public function at the end turns exceptions into the same empty result.
 */
#include "platforms/xiaoyuzhou/capture.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "media/audio.h"
#include "media/capture.h"
#include "media/file_names.h"
#include "media/temp_file.h"
#include "net/chrome_client.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::xiaoyuzhou {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("platforms.xiaoyuzhou.capture");
    return l;
}

// Serves twice: as the extensions kind_of accepts, and as the order in which capture looks for a
// file stored earlier.
constexpr const char* KINDS[] = {"mp3", "m4a", "aac", "wav"};

media::HeaderList page_headers() {
    return {{"User-Agent", media::DESKTOP_CHROME_USER_AGENT},
            {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
            {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}};
}

// The text of the page's data script: the first tag written exactly so (further attributes allowed),
// up to the next closing script tag.
std::optional<std::string> next_data(const std::string& html) {
    static const std::string open = R"(<script id="__NEXT_DATA__" type="application/json")";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
        const size_t after = at + open.size();
        // The searched text stops before the end of the tag, so the next character must close the
        // tag or separate another attribute. Anything else means a different tag, and the search
        // moves on by one character.
        if (after < html.size() && html[after] != '>' && html[after] != ' ' && html[after] != '\t' &&
            html[after] != '\n' && html[after] != '\r')
            continue;
        const size_t gt = html.find('>', after);
        // Once a tag has matched, a missing end gives up at once; later tags are not tried.
        if (gt == std::string::npos) return std::nullopt;
        const size_t close = html.find("</script>", gt + 1);
        if (close == std::string::npos) return std::nullopt;
        return html.substr(gt + 1, close - gt - 1);
    }
    return std::nullopt;
}

// The enclosure's kind by the extension of its path; mp3 for none or one outside the four.
std::string kind_of(const std::string& enclosure) {
    const std::string path = media::host_path(enclosure).path;
    // The file name is cut off before the dot is sought, so a dot in a directory does not count:
    // "/v1.2/track" gives "mp3", while "/x/Ep.M4A" gives "m4a".
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "mp3";
    const std::string ext = util::to_lower(name.substr(dot + 1));
    for (const char* k : KINDS)
        if (ext == k) return ext;
    return "mp3";
}

std::optional<fs::path> capture(const std::string& url, const std::string& video_id, const fs::path& out_dir) {
    net::RequestOptions ro;
    ro.headers = page_headers();
    ro.timeout = std::chrono::seconds(30);
    const auto page = net::chrome_get(url, ro);
    if (!page.transport_ok() || page.status != 200) {
        log()->warn("xiaoyuzhou HTTP {}", page.transport_ok() ? std::to_string(page.status) : page.error);
        return std::nullopt;
    }
    const auto data = next_data(page.body);
    if (!data) {
        log()->warn("xiaoyuzhou: __NEXT_DATA__ tag not found");
        return std::nullopt;
    }
    std::string enclosure;
    try {
        const auto doc = nlohmann::json::parse(*data);
        // A missing key or a value that is not text throws here, so the one handler covers these
        // and malformed JSON alike.
        enclosure = doc.at("props").at("pageProps").at("episode").at("enclosure").at("url").get<std::string>();
    } catch (const std::exception& e) {
        log()->warn("xiaoyuzhou: could not read the episode's enclosure: {}", e.what());
        return std::nullopt;
    }
    if (enclosure.empty()) {
        log()->warn("xiaoyuzhou: episode.enclosure.url is empty");
        return std::nullopt;
    }
    const std::string kind = kind_of(enclosure);
    const std::string stem = media::safe_file_stem(video_id);
    // All four extensions are tried, not just this enclosure's kind, so audio stored under another
    // extension is reused.
    for (const char* k : KINDS)
        if (auto done = media::non_empty_file(out_dir / (stem + "." + k))) return done;

    const fs::path out = out_dir / (stem + "." + kind);
    if (!media::curl_download(enclosure, page_headers(), out)) return std::nullopt;
    if (!media::probe_audio_ok(out)) {
        // The rejected file has to go: left in place, the non-empty check above would return it as
        // finished audio on the next call.
        media::remove_file(out);
        log()->warn("xiaoyuzhou: the enclosure holds no valid audio stream: {}", enclosure.substr(0, 120));
        return std::nullopt;
    }
    log()->info("xiaoyuzhou: saved {} ({:.1f} MB)", out.string(),
                static_cast<double>(media::file_size_or_zero(out)) / (1024.0 * 1024.0));
    return out;
}

}  // namespace

std::optional<fs::path> extract_audio_xiaoyuzhou(const std::string& video_url, const std::string& video_id,
                                                 const fs::path& out_dir) {
    try {
        return capture(video_url, video_id, out_dir);
    } catch (const std::exception& e) {
        log()->error("xiaoyuzhou capture failed: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace tarnwicket::platforms::xiaoyuzhou
