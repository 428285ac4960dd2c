#pragma once
// The Xiaoyuzhou podcast source: fetches the public podcast page as a desktop Chrome would, reads the
// episode list from the JSON document the page embeds (__NEXT_DATA__) and turns each episode into an
// Article. No browser, no login. Episode audio can be downloaded as well.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/chrome_client.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::xiaoyuzhou {

inline constexpr int DEFAULT_MAX_EPISODES = 10;
inline constexpr int PAGE_TIMEOUT_SEC = 30;
inline constexpr int AUDIO_TIMEOUT_SEC = 600;
inline constexpr const char* DESKTOP_CHROME_USER_AGENT = net::CHROME_USER_AGENT;

// XIAOYUZHOU_DOWNLOAD_AUDIO ("true" in any letter case), read once per process.
bool DOWNLOAD_AUDIO();
void set_download_audio_for_tests(std::optional<bool> on);

// A GET as the site expects it from a desktop Chrome (the client that presents Chrome's headers and TLS
// hello), with these headers in place of Chrome's own of the same name.
net::HttpResponse get_as_chrome(const std::string& url, const net::Headers& headers, int timeout_sec);
// The same GET streamed into `target` in pieces of 65536 bytes, through a ".part" file beside it that
// becomes `target` only when the whole answer arrived with status 200. Returns the status (0 when no
// answer came); throws std::runtime_error with the reason on a transfer or write failure. Nothing is
// left behind but a complete file.
long download_as_chrome(const std::string& url, const net::Headers& headers, int timeout_sec,
                        const std::filesystem::path& target);

// (podcast id, podcast URL) of an input: a podcast address, another address, or a bare id.
std::pair<std::string, std::string> podcast_target(const std::string& input);

// The podcast record of a page (props.pageProps.podcast); throws std::runtime_error with the text
// the log shows when the page has no such document.
nlohmann::json podcast_from_page(const std::string& html);

// "H:MM:SS" with hours, else "M:SS".
std::string length_text(long long seconds);
// ISO-8601 text ("2024-01-15T10:30:00.000Z", "…+08:00"); a trailing Z is UTC, no offset is zone-less.
std::optional<fetchers::DateTime> parse_iso_time(const std::string& text);
// The audio file name of an Article: its title made safe, cut to 80 characters, "_", episode id, ".mp3".
std::string audio_file_name(const std::string& title, const std::string& episode_id);

// The podcast's display values, as every episode's Article shows them.
struct PodcastInfo {
    nlohmann::json podcast;  // the page's podcast record
    std::string title;       // `title`, else "Podcast" + id
    std::string author;      // trimmed `author`, else the title
};
PodcastInfo podcast_info(const nlohmann::json& podcast, const std::string& podcast_id);

// One episode as an Article; nothing for an episode without id.
std::optional<fetchers::Article> episode_article(const PodcastInfo& podcast, const nlohmann::json& episode,
                                                 const fetchers::DateTime& fetched_at);

// Run options: PODCAST_INPUTS, MAX_EPISODES and _run_max_articles (the smaller is the cap). A podcast
// page that cannot be read (no answer, a status other than 200, no episode document in it, as on a
// verification page) fails the run with SourceFailed unless another podcast gave episodes.
class XiaoyuzhouPodcastGenerator : public fetchers::ArticleSource {
public:
    std::vector<fetchers::Article> fetch_articles() override;

private:
    // Throws SourceFailed with the reason when the page gives no episode list.
    std::vector<fetchers::Article> fetch_podcast(const std::string& id, const std::string& url, int cap);
    void download_audio(const std::string& podcast_id, const std::vector<fetchers::Article>& articles);
};

}  // namespace tarnwicket::platforms::xiaoyuzhou
