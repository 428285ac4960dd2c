/*
 * Turns podcast inputs into articles, one per episode listed on the podcast's page. Each input is
 * resolved to an id and an address, the page is fetched once, and the podcast object in its
 * embedded JSON supplies both the show's details and the episodes, so the cap can shorten the
 * page's list but not extend it. Audio files are stored after a podcast's articles are built, and
 * trouble there leaves the articles unchanged. A page that can't be read raises SourceFailed,
 * which reaches the caller if the whole run yields no article.
 */
#include "platforms/xiaoyuzhou/source.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>

#include "browser/profiles.h"
#include "fetchers/adapters.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/escape.h"
#include "util/text.h"

namespace tarnwicket::platforms::xiaoyuzhou {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using fetchers::Article;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.xiaoyuzhou");
    return l;
}

shell::DownloadSwitch g_download{"XIAOYUZHOU_DOWNLOAD_AUDIO"};

// Follows the keys one level at a time and gives empty text as soon as a level is not an object or
// lacks the key, so callers need no checks of their own. Integers come back as decimal text, which
// lets a numeric id such as 42 pass as "42"; fractions, booleans and null count as absent.
std::string text_at(const json& j, std::initializer_list<const char*> path) {
    const json* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object()) return {};
        auto it = cur->find(key);
        if (it == cur->end()) return {};
        cur = &*it;
    }
    if (cur->is_string()) return cur->get<std::string>();
    if (cur->is_number_integer()) return std::to_string(cur->get<long long>());
    return {};
}

// Fractions are cut towards zero, so 12.9 gives 12. A missing key, text or null gives 0, which
// callers here treat as "not known" and leave out of the article.
long long number_at(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    return 0;
}

// The order of the paths is the order of preference: the first one with non-empty text wins.
std::string first_of(const json& j, std::initializer_list<std::initializer_list<const char*>> paths) {
    for (const auto& p : paths)
        if (auto v = text_at(j, p); !v.empty()) return v;
    return {};
}

// Podcast ids end up in a directory name: anything but letters, digits, '_' and '-' becomes '_'.
std::string safe_dir_name(const std::string& id) {
    std::string out;
    // The cast matters because isalnum is undefined for negative char values, which bytes of
    // non-ASCII text can be. Dots and slashes are replaced too, so "../x" becomes "___x" and stays
    // a single directory name.
    for (char c : id) out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
    return out.empty() ? "_" : out;
}

}  // namespace

bool DOWNLOAD_AUDIO() { return g_download.on(); }

void set_download_audio_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

net::HttpResponse get_as_chrome(const std::string& url, const net::Headers& headers, int timeout_sec) {
    net::RequestOptions o;
    o.headers = headers;
    o.timeout = std::chrono::seconds(timeout_sec);
    return net::chrome_get(url, o);
}

// Streams the body into a ".part" file beside the target and renames it at the end, so an
// interrupted transfer does not appear under the final name. download_audio depends on this, since
// it takes a non-empty target as finished. An HTTP status other than 200 is returned; transport,
// write and rename failures are thrown.
long download_as_chrome(const std::string& url, const net::Headers& headers, int timeout_sec,
                        const fs::path& target) {
    const fs::path part = target.string() + ".part";
    std::error_code ec;
    long status = 0;
    bool write_failed = false;
    net::HttpResponse res;
    {
        std::ofstream f(part, std::ios::binary | std::ios::trunc);
        if (!f) throw std::runtime_error("cannot write " + part.string());
        net::HttpRequest rq;
        rq.url = url;
        rq.options.headers = headers;
        rq.options.timeout = std::chrono::seconds(timeout_sec);
        net::StreamHandlers h;
        h.piece_bytes = 65536;
        // The status is stored outside the handler so that it is still known after the stream
        // ends. The handler answers true for 200 alone, which keeps an error page from being
        // accepted as audio.
        h.on_head = [&](long s, const net::Headers&) { return (status = s) == 200; };
        h.on_piece = [&](std::string_view piece) {
            f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            write_failed = !f;
            return !write_failed;
        };
        res = net::chrome_stream(rq, h);
        f.close();
        // Closing flushes what is still buffered, so a full disk may show up only here. The stream
        // state counts when the transfer itself succeeded; otherwise the network error is the one
        // to report.
        write_failed = write_failed || (res.ok() && !f);
    }
    if (status == 200 && res.ok() && !write_failed) {
        fs::rename(part, target, ec);
        if (!ec) return status;
    }
    fs::remove(part, ec);
    // The write failure is tested first because the status is 200 in that case and would not
    // explain anything. Status 0 means no response head arrived. The last throw covers a broken
    // transfer, which has its own error text, and a failed rename, which has none.
    if (write_failed) throw std::runtime_error("cannot write " + part.string());
    if (status != 0 && status != 200) return status;
    throw std::runtime_error(res.error.empty() ? "cannot keep " + target.string() : res.error);
}

// Gives the podcast id and the page address, or two empty strings for blank input. An address
// holding "/podcast/abc123?x=1" is reduced to the id "abc123" and rebuilt on the configured host,
// which drops the query. An address without such a path serves unchanged as both id and address,
// which is why the id is cleaned before it names a directory.
std::pair<std::string, std::string> podcast_target(const std::string& input) {
    const std::string s = util::trim(input);
    if (s.empty()) return {};
    if (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) {
        static const std::regex podcast(R"(/podcast/([A-Za-z0-9]+))");
        std::smatch m;
        if (std::regex_search(s, m, podcast))
            return {m[1].str(), shell::host_url("xiaoyuzhou.web", "/podcast/" + m[1].str())};
        return {s, s};
    }
    return {s, shell::host_url("xiaoyuzhou.web", "/podcast/" + s)};
}

// Each way this can fail throws a runtime_error whose text fetch_podcast uses as the reason for
// the failed fetch.
json podcast_from_page(const std::string& html) {
    static const std::string opening = R"(<script id="__NEXT_DATA__" type="application/json")";
    const size_t at = html.find(opening);
    if (at == std::string::npos) throw std::runtime_error("__NEXT_DATA__ script tag not found on page");
    const size_t body = html.find('>', at + opening.size());
    // A missing '>' is carried along as npos, so the single check below covers both an unfinished
    // tag and a missing closing tag.
    const size_t end = body == std::string::npos ? std::string::npos : html.find("</script>", body + 1);
    if (end == std::string::npos) throw std::runtime_error("__NEXT_DATA__ script tag not found on page");
    json doc;
    try {
        doc = json::parse(html.substr(body + 1, end - body - 1));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Failed to parse __NEXT_DATA__ JSON: ") + e.what());
    }
    try {
        const json& podcast = doc.at("props").at("pageProps").at("podcast");
        // Thrown inside the try on purpose or not, it gets the same prefix as a missing key, so
        // both read as one kind of failure.
        if (!podcast.is_object()) throw std::runtime_error("not an object");
        return podcast;
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Could not find podcast at props.pageProps.podcast: ") + e.what());
    }
}

// Hours appear when there is at least one, and they are not wrapped into days: 125 gives "2:05",
// 3725 gives "1:02:05" and 90000 gives "25:00:00".
std::string length_text(long long seconds) {
    const long long h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    char buf[64];
    if (h > 0) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
    return buf;
}

// Accepts a date alone, or with a time to the minute, second or fraction, and an optional zone.
// The local time is kept as written; the zone goes into utc_offset, which stays untouched when the
// text names none. Text that doesn't fit gives nothing, and episode_article then falls back to the
// fetch time.
std::optional<fetchers::DateTime> parse_iso_time(const std::string& text) {
    static const std::regex iso(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|[+-]\d{2}:?\d{2})?$)");
    std::smatch m;
    const std::string s = util::trim(text);
    if (!std::regex_match(s, m, iso)) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year(std::stoi(m[1].str())), month(std::stoul(m[2].str())), day(std::stoul(m[3].str()))};
    const int hh = m[4].matched ? std::stoi(m[4].str()) : 0, mm = m[5].matched ? std::stoi(m[5].str()) : 0,
              ss = m[6].matched ? std::stoi(m[6].str()) : 0;
    // The pattern checks only the digits, so impossible dates such as 2024-02-30 are turned away
    // here, and so is second 60.
    if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
    long long micros = 0;
    if (m[7].matched) {
        // Padding with zeros before cutting to six digits gives microseconds for a fraction of any
        // accepted length: "5" becomes 500000 and "123456789" becomes 123456.
        std::string frac = (m[7].str() + "000000").substr(0, 6);
        micros = std::stoll(frac);
    }
    fetchers::DateTime t;
    t.local = local_days(ymd) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(micros);
    if (m[8].matched) {
        const std::string z = m[8].str();
        if (z == "Z") t.utc_offset = minutes(0);
        else {
            // Taking the first two and the last two digits works with or without the colon:
            // "+05:30" gives 330 minutes and "-0330" gives -210. The sign is applied to the whole
            // sum, so the minutes count in the same direction as the hours.
            const std::string digits = z.substr(1);
            const int oh = std::stoi(digits.substr(0, 2));
            const int om = std::stoi(digits.substr(digits.size() - 2));
            t.utc_offset = minutes((z[0] == '-' ? -1 : 1) * (oh * 60 + om));
        }
    }
    return t;
}

std::string audio_file_name(const std::string& title, const std::string& episode_id) {
    std::string name;
    for (char c : title) name += std::string_view("\\/:*?\"<>|\r\n\t").find(c) != std::string_view::npos ? '_' : c;
    // The cut comes before the trailing dots and spaces are removed, because cutting can leave a
    // new one at the end. The episode id added afterwards keeps episodes with equal titles apart,
    // and still names the file when nothing of the title remains.
    name = util::utf8_prefix(name, 80);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    return name + "_" + episode_id + ".mp3";
}

PodcastInfo podcast_info(const json& podcast, const std::string& podcast_id) {
    PodcastInfo info{podcast, text_at(podcast, {"title"}), util::trim(text_at(podcast, {"author"}))};
    // The title is settled first because a missing author borrows it, so neither field ends up
    // empty.
    if (info.title.empty()) info.title = "Podcast" + podcast_id;
    if (info.author.empty()) info.author = info.title;
    return info;
}

// Builds the article from the episode's JSON and the show's details. An entry that is not an
// object, or has neither "eid" nor "id", gives nothing, since the episode's address can't be
// formed without an id. Other missing fields drop their part of the page or take a fallback.
std::optional<Article> episode_article(const PodcastInfo& info, const json& episode,
                                       const fetchers::DateTime& fetched_at) {
    if (!episode.is_object()) return std::nullopt;
    std::string id = text_at(episode, {"eid"});
    if (id.empty()) id = text_at(episode, {"id"});
    if (id.empty()) return std::nullopt;
    const json& podcast = info.podcast;
    const std::string episode_url = shell::host_url("xiaoyuzhou.web", "/episode/" + id);
    // Trimming here only tests for a blank title; a title with text in it is kept with its own
    // spacing.
    std::string title = util::trim(text_at(episode, {"title"})).empty() ? "episode_" + id : text_at(episode, {"title"});
    const std::string shownotes = text_at(episode, {"shownotes"});
    const std::string description = text_at(episode, {"description"});
    const long long duration = number_at(episode, "duration");
    std::string published = text_at(episode, {"pubDate"});
    if (published.empty()) published = text_at(episode, {"publishedAt"});
    const std::string audio = first_of(episode, {{"enclosure", "url"}, {"media", "source", "url"}});
    const std::string cover = first_of(episode, {{"image", "largePicUrl"}, {"image", "picUrl"}, {"image", "smallPicUrl"}});

    std::vector<std::string> lines;
    lines.push_back(R"(<div style="font-size:16px;line-height:1.8;color:#333">)");
    std::string colour = text_at(podcast, {"color", "original"});
    if (colour.empty()) colour = "#2a9eed";
    lines.push_back(
        R"(<div style="display:flex;align-items:center;gap:12px;padding:12px;border-left:4px solid )" + colour +
        R"(;background:#fafafa;margin-bottom:16px">)");
    const std::string podcast_cover = first_of(podcast, {{"image", "smallPicUrl"}, {"image", "picUrl"}});
    if (!podcast_cover.empty())
        lines.push_back(R"(<img src=")" + podcast_cover + R"(" alt=")" + info.title +
                        R"(" style="width:56px;height:56px;border-radius:6px;flex-shrink:0" />)");
    std::string hosts;
    if (auto it = podcast.find("podcasters"); it != podcast.end() && it->is_array())
        for (const auto& p : *it)
            if (auto nick = text_at(p, {"nickname"}); !nick.empty()) hosts += (hosts.empty() ? "" : ", ") + nick;
    // The author was already filled from the title where needed, so the host line has a name even
    // when no podcaster has a nickname.
    if (hosts.empty()) hosts = info.author;
    lines.push_back(R"(<div><div style="font-weight:600">)" + info.title +
                    R"(</div><div style="color:#666;font-size:13px">主播：)" + hosts + "</div></div>");
    lines.push_back("</div>");
    if (!cover.empty())
        lines.push_back(R"(<p><img src=")" + cover + R"(" alt=")" + title +
                        R"(" style="max-width:100%;height:auto;border-radius:8px" /></p>)");
    if (duration != 0) lines.push_back("<p><strong>⏱ 时长：</strong>" + length_text(duration) + "</p>");
    // Shownotes go in as the HTML they are and take the place of the description. The description
    // is plain text and is escaped before its line breaks are replaced; the other way round, the
    // inserted <br> tags would be escaped too.
    if (!shownotes.empty()) lines.push_back("<div>" + shownotes + "</div>");
    else if (!description.empty())
        lines.push_back("<p>" + util::replace_all(util::escape_html(description), "\n", "<br>") + "</p>");
    if (!audio.empty())
        lines.push_back(R"(<p style="margin-top:12px"><audio controls src=")" + audio +
                        R"(" style="width:100%"></audio></p>)");
    lines.push_back(R"(<p style="margin-top:12px"><a href=")" + episode_url +
                    R"(" style="color:#2a9eed">在小宇宙打开 &rarr;</a></p>)");
    const std::string brief = text_at(podcast, {"brief"});
    const std::string about = text_at(podcast, {"description"});
    if (!brief.empty() || !about.empty()) {
        lines.push_back(R"(<hr style="margin:20px 0;border:none;border-top:1px solid #eee" /><div style="color:#888;font-size:13px">)");
        if (!brief.empty()) lines.push_back("<p><strong>关于节目：</strong>" + util::escape_html(brief) + "</p>");
        // A description equal to the brief is skipped, so the same text is not shown twice.
        if (!about.empty() && about != brief)
            lines.push_back("<p>" + util::replace_all(util::escape_html(about), "\n", "<br>") + "</p>");
        const long long subscribers = number_at(podcast, "subscriptionCount");
        const long long episodes = number_at(podcast, "episodeCount");
        // The counts belong to the block about the show, so they are left out when it has neither
        // brief nor description. The separator is added when both counts are known.
        if (subscribers != 0 || episodes != 0) {
            std::string counts;
            if (subscribers != 0) counts += "👥 " + util::with_thousands(subscribers) + " 订阅";
            if (episodes != 0) counts += (counts.empty() ? "" : " · ") + ("🎧 共 " + util::with_thousands(episodes) + " 集");
            lines.push_back("<p>" + counts + "</p>");
        }
        lines.push_back("</div>");
    }
    lines.push_back("</div>");
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += (i ? "\n" : "") + lines[i];

    Article a;
    a.url = episode_url;
    a.title = "[" + info.title + "] " + title;
    // A missing or unreadable publish time becomes the fetch time, which is one shared value for
    // all episodes of the page.
    a.published_at = parse_iso_time(published).value_or(fetched_at);
    // The preference is the reverse of the body's: the description comes first, and the shownotes
    // fill in when it is empty.
    a.summary = util::utf8_prefix(description.empty() ? shownotes : description, 300);
    a.content = content;
    a.author = info.author;
    if (!cover.empty()) a.images.push_back(cover);
    // download_audio takes its address from this entry and passes over articles without one.
    if (!audio.empty()) a.media.push_back({"audio/mpeg", audio});
    a.category = "播客";
    if (duration != 0) a.duration_sec = duration;
    a.is_video = true;
    return a;
}

std::vector<Article> XiaoyuzhouPodcastGenerator::fetch_articles() {
    const int own_cap = options_.cap("MAX_EPISODES").value_or(DEFAULT_MAX_EPISODES);
    const int cap = fetchers::run_capped(own_cap, options_);
    if (cap < own_cap) log()->info("Run cap (--max {}) overrides XIAOYUZHOU_MAX_EPISODES={}", cap, own_cap);
    std::vector<Article> out;
    std::optional<std::string> failure;
    for (const auto& input : options_.input("PODCAST_INPUTS").value_or(std::vector<std::string>{})) {
        auto [id, url] = podcast_target(input);
        if (id.empty()) continue;
        log()->info("Fetching podcast {} (URL: {})", id, url);
        try {
            auto got = fetch_podcast(id, url, cap);
            log()->info("Found {} episodes from {}", got.size(), id);
            out.insert(out.end(), got.begin(), got.end());
        } catch (const fetchers::SourceFailed& e) {
            // Only the first failure is kept for the caller; fetch_podcast has already logged each
            // one. The loop goes on, so one unreadable podcast does not cost the others their
            // articles.
            if (!failure) failure = e.what();
        }
    }
    // A podcast page that could not be read is a failed fetch, not a podcast without episodes.
    if (out.empty() && failure) throw fetchers::SourceFailed(*failure);
    return out;
}

std::vector<Article> XiaoyuzhouPodcastGenerator::fetch_podcast(const std::string& id, const std::string& url, int cap) {
    // Logs the message and hands back the exception instead of throwing it, so the throw stays
    // visible at each point of failure.
    auto fail = [](const std::string& message) {
        log()->error("{}", message);
        return fetchers::SourceFailed(message);
    };
    auto page = get_as_chrome(url,
                              {{"User-Agent", DESKTOP_CHROME_USER_AGENT},
                               {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                               {"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"}},
                              PAGE_TIMEOUT_SEC);
    if (!page.transport_ok()) throw fail("Failed to fetch podcast page: " + page.error);
    if (page.status != 200) throw fail("HTTP " + std::to_string(page.status) + " for " + url);
    json podcast;
    try {
        podcast = podcast_from_page(page.body);
    } catch (const std::exception& e) {
        throw fail(e.what());
    }
    auto episodes = podcast.find("episodes");
    // An empty list passes this check: a podcast without episodes gives no articles and is not a
    // failure.
    if (episodes == podcast.end() || !episodes->is_array()) throw fail("Podcast has no episodes in __NEXT_DATA__");
    const PodcastInfo info = podcast_info(podcast, id);
    // number_at gives 0 for a missing count, so the log uses "?" to tell an absent number from a
    // real zero.
    auto count_or_unknown = [&](const char* key) {
        auto it = podcast.find(key);
        return it != podcast.end() && it->is_number() ? std::to_string(number_at(podcast, key)) : std::string("?");
    };
    log()->info("Podcast: {} (by {}), episodes shown on page: {}, total ever: {}, subscribers: {}", info.title,
                info.author, episodes->size(), count_or_unknown("episodeCount"), count_or_unknown("subscriptionCount"));
    const auto fetched_at = fetchers::DateTime::utc(std::chrono::system_clock::now());
    std::vector<Article> out;
    // A negative cap is turned into 0 first, because converting it to size_t would give a huge
    // limit. With a cap of 3 and 20 episodes, the first three in page order are read. Entries that
    // give no article still use up a place.
    for (size_t i = 0; i < episodes->size() && i < static_cast<size_t>(cap < 0 ? 0 : cap); ++i) {
        try {
            // The exception is caught inside the loop, so a malformed episode loses its own
            // article and no other.
            if (auto a = episode_article(info, (*episodes)[i], fetched_at)) out.push_back(std::move(*a));
        } catch (const std::exception& e) {
            log()->warn("Failed to parse episode: {}", e.what());
        }
    }
    if (DOWNLOAD_AUDIO()) download_audio(id, out);
    return out;
}

// Stores the audio under the podcast's own directory. Failures to create that directory are not
// reported here; they surface when the ".part" file can't be opened, and are then logged for the
// episode concerned.
void XiaoyuzhouPodcastGenerator::download_audio(const std::string& podcast_id, const std::vector<Article>& articles) {
    const fs::path dir = browser::media_download_dir("xiaoyuzhou") / safe_dir_name(podcast_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto& a : articles) {
        if (a.media.empty()) continue;
        // episode_article ends the address with the episode id, so the last path segment gives the
        // id back.
        const std::string name = audio_file_name(a.title, util::split(a.url, '/').back());
        const fs::path target = dir / name;
        // The name holds the title as well as the id, so an episode whose title has changed is
        // downloaded again under its new name.
        if (fs::exists(target, ec) && fs::file_size(target, ec) > 0) {
            log()->info("Already downloaded: {}", name);
            continue;
        }
        try {
            const long status = download_as_chrome(a.media.front().url,
                                                   {{"User-Agent", DESKTOP_CHROME_USER_AGENT},
                                                    {"Referer", shell::host_url("xiaoyuzhou.web", "/")}},
                                                   AUDIO_TIMEOUT_SEC, target);
            // No file was kept for such a status, so a later run tries this episode again.
            if (status != 200) {
                log()->warn("HTTP {}", status);
                continue;
            }
            char mb[32];
            std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(fs::file_size(target, ec)) / (1024.0 * 1024.0));
            log()->info("Downloaded: {} ({} MB)", name, mb);
        } catch (const std::exception& e) {
            log()->warn("Audio download failed: {}", e.what());
        }
    }
}

}  // namespace tarnwicket::platforms::xiaoyuzhou
