/*
 * Runs the media extractor as a child process that writes subtitle files into the cache, then
 * picks one by format preference and turns it into timed segments plus a joined text. The cache
 * directory links the two halves: the extractor writes under a stem made from the video id, and
 * the lookup searches by the same stem. The parsers throw on malformed input, and
 * parse_subtitle_file turns a std::exception into an empty result. Line ends must be normalised
 * before the WebVTT and SubRip parsers run, since both look for bare line feeds.
 */
#include "media/subtitles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "media/audio.h"
#include "media/file_names.h"
#include "media/platform_rules.h"
#include "media/media_extractor.h"
#include "shell/config.h"
#include "shell/logging.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.subtitle");
    return l;
}

// Applies to one run. A download that tries login cookies first and finds nothing runs twice, so
// it can take about 240 seconds.
constexpr auto EXTRACTOR_LIMIT = std::chrono::seconds(120);

// Python-like strip: blanks, tabs and line breaks on both ends.
std::string strip(std::string_view s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// A CR LF pair and a lone CR each become one LF, so an empty line between cues is exactly two line
// feeds in a row, which parse_vtt searches for.
std::string normalise_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string joined_text(const std::vector<TranscriptSegment>& segs) {
    std::string out;
    for (size_t i = 0; i < segs.size(); ++i) {
        if (i) out += ' ';
        out += segs[i].text;
    }
    return out;
}

TranscriptResult finish(std::vector<TranscriptSegment> segs, const char* language) {
    TranscriptResult r;
    // The text is built before the segments are moved out; the other way round it would be empty.
    r.text = joined_text(segs);
    r.segments = std::move(segs);
    r.language = language;
    return r;
}

// A JSON number (null or missing count as 0); anything else is a malformed file.
double number_or_zero(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number()) throw std::invalid_argument(std::string(key) + " is not a number");
    return it->get<double>();
}

std::string string_or_empty(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
    return it->get<std::string>();
}

// Returned as double so that the hour and minute products in time_to_seconds are floating-point
// like the seconds.
double parse_whole(std::string_view s) {
    auto v = util::parse_int(s);
    if (!v) throw std::invalid_argument("not a whole number: " + std::string(s));
    return static_cast<double>(*v);
}

double parse_decimal(std::string_view s) {
    std::string t = strip(s);
    if (t.empty()) throw std::invalid_argument("empty time value");
    // strtod alone would also accept "inf", "nan", hexadecimal and exponents such as "1e3"; this
    // check refuses them first.
    for (char c : t)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+'))
            throw std::invalid_argument("not a decimal number: " + t);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // The end pointer catches input made of allowed characters that is still no number: for
    // "1.2.3" strtod stops after "1.2".
    if (end != t.c_str() + t.size() || errno == ERANGE) throw std::invalid_argument("not a decimal number: " + t);
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM:SS.mmm" exactly, at s[i].
bool vtt_stamp_at(std::string_view s, size_t i) {
    // Each 'd' stands for one digit; the other characters must match themselves.
    static constexpr std::string_view shape = "dd:dd:dd.ddd";
    if (i + shape.size() > s.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k) {
        char want = shape[k];
        char c = s[i + k];
        if (want == 'd' ? !is_digit(c) : c != want) return false;
    }
    return true;
}

std::string remove_tags(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            auto close = s.find('>', i + 1);
            // A bracket that is never closed, as in "3 < 5", or that has nothing inside is kept as
            // text.
            if (close != std::string_view::npos && close > i + 1) {
                i = close + 1;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::optional<fs::path> first_file(const std::string& video_id) {
    auto files = find_subtitle_files(subtitle_cache_dir(), video_id);
    if (files.empty()) return std::nullopt;
    return files.front();
}

// One extractor run; false when it failed (logged at debug level, as the fallback run follows).
bool run_extractor(const std::string& extractor, const std::vector<std::string>& options, const std::string& url) {
    std::vector<std::string> argv = {extractor};
    argv.insert(argv.end(), options.begin(), options.end());
    // The "--" ends the options, so a URL that starts with a dash is not read as one.
    argv.insert(argv.end(), {"--", url});
    util::RunOptions ro;
    ro.timeout = EXTRACTOR_LIMIT;
    auto r = util::run_process(argv, ro);
    if (!r.started || r.timed_out || r.exit_code != 0) {
        log()->debug("subtitle extractor run failed for {}: {}", url,
                     !r.started ? "could not be started" : r.timed_out ? "timed out" : util::trim(r.err));
        return false;
    }
    return true;
}

std::optional<fs::path> download_subtitle(const std::string& url, const std::string& video_id,
                                          const std::string& platform) {
    const std::string extractor = media_extractor_path();
    if (extractor.empty()) {
        log()->warn("media extractor (yt-dlp) not available; no subtitles for {}", video_id);
        return std::nullopt;
    }
    // A stem without extension: the extractor appends the language and format, and
    // find_subtitle_files matches on the beginning of the name.
    const fs::path output = subtitle_cache_dir() / safe_file_stem(video_id);
    if (media_rules(platform).login_cookies) {
        std::optional<fs::path> cookie_file;
        if (auto cookies = get_browser_cookies(platform)) cookie_file = dump_cookies_to_netscape(*cookies);
        if (cookie_file) {
            // Deletes the cookie file on every way out of this block, the early return and
            // exceptions included. It is declared before the run so that the file exists while the
            // extractor reads it, and the error code keeps the destructor from throwing.
            struct Remove {
                fs::path p;
                ~Remove() {
                    std::error_code ec;
                    fs::remove(p, ec);
                }
            } remove{*cookie_file};
            // The run's result is not looked at: a matching file in the cache decides. Without
            // one, control falls through to the run without cookies, whose failure does end the
            // search.
            run_extractor(extractor, subtitle_extractor_options(output, cookie_file), url);
            if (auto f = first_file(video_id)) {
                log()->info("subtitle found via {} login cookies: {}", platform, f->string());
                return f;
            }
        }
    }
    if (!run_extractor(extractor, subtitle_extractor_options(output, std::nullopt), url)) return std::nullopt;
    return first_file(video_id);
}

}  // namespace

fs::path subtitle_cache_dir() {
    fs::path d = shell::cache_root() / "subtitles";
    // A failure to create the directory is not reported here; find_subtitle_files then gets a
    // directory it cannot open and returns an empty list.
    std::error_code ec;
    fs::create_directories(d, ec);
    return d;
}

std::vector<std::string> subtitle_extractor_options(const fs::path& output_template,
                                                    const std::optional<fs::path>& cookie_file) {
    // The format list is an order of preference and agrees with the lookup order in
    // find_subtitle_files. Ignoring missing formats lets subtitles be written even for a video
    // with no playable format.
    std::vector<std::string> o = {"--skip-download",
                                  "--write-subs",
                                  "--write-auto-subs",
                                  "--sub-langs",
                                  "zh-Hans,zh-CN,zh,en",
                                  "--sub-format",
                                  "json3/vtt/srt",
                                  "--output",
                                  output_template.string(),
                                  "--quiet",
                                  "--no-warnings",
                                  "--ignore-no-formats-error",
                                  // An empty proxy is a direct connection whatever the environment says.
                                  "--proxy",
                                  ""};
    if (cookie_file) {
        o.push_back("--cookies");
        o.push_back(cookie_file->string());
    }
    return o;
}

std::optional<TranscriptResult> get_subtitle(const std::string& video_url, const std::string& video_id,
                                             const std::string& platform) {
    auto file = download_subtitle(video_url, video_id, platform);
    if (!file) return std::nullopt;
    return parse_subtitle_file(*file);
}

std::vector<fs::path> find_subtitle_files(const fs::path& dir, const std::string& video_id) {
    const std::string stem = safe_file_stem(video_id);
    std::vector<fs::path> listing;
    std::error_code ec;
    // The error code overloads keep a missing or unreadable directory from throwing; the loop just
    // ends with what was listed so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind(stem, 0) == 0) listing.push_back(it->path());
    }
    std::vector<fs::path> out;
    // The outer loop runs over the extensions, so format outranks directory order: with "x.en.vtt"
    // listed before "x.en.json3", the json3 file still comes first, and first_file takes it.
    for (const char* ext : {".json3", ".json", ".vtt", ".srt"})
        for (const auto& p : listing)
            if (p.extension() == ext) out.push_back(p);
    return out;
}

std::optional<TranscriptResult> parse_subtitle_file(const fs::path& file) {
    const std::string ext = file.extension().string();
    // The parsers share one signature, so the extension picks the function and a single try block
    // covers reading and parsing for all four. The comparison is case-sensitive.
    TranscriptResult (*parser)(std::string_view) = nullptr;
    if (ext == ".json3") parser = parse_json3;
    else if (ext == ".json") parser = parse_bilibili_json;
    else if (ext == ".vtt") parser = parse_vtt;
    else if (ext == ".srt") parser = parse_srt;
    else return std::nullopt;
    try {
        auto raw = util::read_file(file);
        if (!raw) throw std::runtime_error("cannot read " + file.string());
        // The normalised string is a temporary that lives until the parser returns; that suffices
        // because the result owns its strings and keeps no view into it.
        return parser(normalise_line_ends(*raw));
    } catch (const std::exception& e) {
        log()->error("Failed to parse subtitle: {}", e.what());
        return std::nullopt;
    }
}

TranscriptResult parse_bilibili_json(std::string_view text) {
    json doc = json::parse(text);
    if (!doc.is_object()) throw std::invalid_argument("subtitle JSON is not an object");
    std::vector<TranscriptSegment> segs;
    // A missing body gives a result with no segments, while a body that is null or not a list
    // throws. Times are taken as seconds, and elements with empty content stay as segments.
    if (auto body = doc.find("body"); body != doc.end()) {
        if (!body->is_array()) throw std::invalid_argument("body is not a list");
        for (const auto& el : *body) {
            if (!el.is_object()) throw std::invalid_argument("body element is not an object");
            segs.push_back({number_or_zero(el, "from"), number_or_zero(el, "to"), strip(string_or_empty(el, "content"))});
        }
    }
    return finish(std::move(segs), "zh");
}

TranscriptResult parse_json3(std::string_view text) {
    json doc = json::parse(text);
    if (!doc.is_object()) throw std::invalid_argument("json3 document is not an object");
    std::vector<TranscriptSegment> segs;
    auto events = doc.find("events");
    if (events != doc.end() && !events->is_null()) {
        if (!events->is_array()) throw std::invalid_argument("events is not a list");
        for (const auto& ev : *events) {
            if (!ev.is_object()) throw std::invalid_argument("event is not an object");
            std::string t;
            // The pieces are joined unstripped because their own blanks separate the words:
            // "Hello" and " world" give "Hello world". Only the whole is stripped afterwards.
            if (auto s = ev.find("segs"); s != ev.end() && !s->is_null()) {
                if (!s->is_array()) throw std::invalid_argument("segs is not a list");
                for (const auto& seg : *s) {
                    if (!seg.is_object()) throw std::invalid_argument("seg is not an object");
                    t += string_or_empty(seg, "utf8");
                }
            }
            t = strip(t);
            // Blank events are dropped before their times are read, so a malformed time in one of
            // them does not fail the file.
            if (t.empty()) continue;
            double start_ms = number_or_zero(ev, "tStartMs");
            double dur_ms = number_or_zero(ev, "dDurationMs");
            // The file gives a start and a duration in milliseconds, a segment holds start and end
            // in seconds: 1500 and 2000 become 1.5 and 3.5.
            segs.push_back({start_ms / 1000.0, (start_ms + dur_ms) / 1000.0, std::move(t)});
        }
    }
    return finish(std::move(segs), "auto");
}

TranscriptResult parse_vtt(std::string_view s) {
    std::vector<TranscriptSegment> segs;
    static constexpr size_t STAMP = 12;        // HH:MM:SS.mmm
    static constexpr std::string_view ARROW = " --> ";
    size_t i = 0;
    while (i < s.size()) {
        // A cue header: stamp, arrow, stamp, then the line feed right away (cue settings do not match).
        size_t second = i + STAMP + ARROW.size();
        // With a header at i, the second stamp starts at i + 17 (12 + 5) and the text at i + 30
        // (17 + 12 + 1 for the line feed).
        size_t body = second + STAMP + 1;
        // The order matters: the first stamp check proves that substr starts within the text, and
        // the body bound comes before the line feed is indexed. The last test demands at least one
        // character of text.
        if (!(vtt_stamp_at(s, i) && s.substr(i + STAMP, ARROW.size()) == ARROW && vtt_stamp_at(s, second) &&
              body <= s.size() && s[second + STAMP] == '\n' && body < s.size())) {
            // Whatever is not a header, such as the WEBVTT line or a cue number, is passed over
            // one character at a time.
            ++i;
            continue;
        }
        // The text: at least one character, up to the next empty line or the end.
        size_t stop = s.find("\n\n", body + 1);
        if (stop == std::string_view::npos) stop = s.size();
        double start = time_to_seconds(s.substr(i, STAMP));
        double end = time_to_seconds(s.substr(second, STAMP));
        // Tags go first, so blanks they leave at the ends are stripped too. Line feeds inside a
        // cue stay in its text.
        segs.push_back({start, end, strip(remove_tags(s.substr(body, stop - body)))});
        // Continues at the empty line; stop lies beyond i, so the loop always advances.
        i = stop;
    }
    return finish(std::move(segs), "auto");
}

TranscriptResult parse_srt(std::string_view text) {
    std::vector<TranscriptSegment> segs;
    // Starts with one empty block so that back() is valid from the first line on.
    std::vector<std::vector<std::string>> blocks(1);
    for (const auto& line : util::split(strip(text), '\n')) {
        if (line.empty()) {
            // Several empty lines in a row open just one new block.
            if (!blocks.back().empty()) blocks.emplace_back();
            continue;
        }
        blocks.back().push_back(line);
    }
    for (const auto& lines : blocks) {
        // A block needs a number line, a time line and at least one line of text; shorter ones are
        // skipped. The number itself is never read.
        if (lines.size() < 3) continue;
        const std::string& times = lines[1];
        auto arrow = times.find(" --> ");
        // Exactly one arrow is required, otherwise this block alone is skipped. A time that does
        // not parse throws instead and fails the whole file. The 5 is the length of the arrow with
        // its blanks.
        if (arrow == std::string::npos || times.find(" --> ", arrow + 5) != std::string::npos) continue;
        double start = time_to_seconds(strip(times.substr(0, arrow)));
        double end = time_to_seconds(strip(times.substr(arrow + 5)));
        std::string t;
        for (size_t k = 2; k < lines.size(); ++k) {
            // Text lines are joined with a blank: "Hi" and "there" become "Hi there".
            if (k > 2) t += ' ';
            t += lines[k];
        }
        segs.push_back({start, end, strip(t)});
    }
    return finish(std::move(segs), "auto");
}

double time_to_seconds(std::string_view value) {
    std::string v(value);
    // SubRip writes the fraction after a comma, while parse_decimal accepts a point.
    std::replace(v.begin(), v.end(), ',', '.');
    auto parts = util::split(v, ':');
    // Only the last part may have a fraction. Parts are not held below 60: "1:90" gives 60 + 90 =
    // 150.
    if (parts.size() == 3) return parse_whole(parts[0]) * 3600 + parse_whole(parts[1]) * 60 + parse_decimal(parts[2]);
    if (parts.size() == 2) return parse_whole(parts[0]) * 60 + parse_decimal(parts[1]);
    if (parts.size() == 1) return parse_decimal(parts[0]);
    throw std::invalid_argument("not a time value: " + v);
}

}  // namespace tarnwicket::media
