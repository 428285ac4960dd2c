/*
 * Turns TikTok users' videos into articles. fetch_articles walks the USERS option, fetch_user asks
 * the media extractor for a flat listing of one user's page, and entry_article maps one JSON entry
 * to an Article. With the download switch on, the extractor also fetches the video, and its path
 * is appended to the article's content before the article joins the result. Failures are contained
 * by level: a bad entry costs that entry and a failed listing costs that user. The run fails when
 * the extractor is missing, or when no article came out and some user failed.
 */
#include "platforms/tiktok/source.h"

#include <chrono>

#include "browser/profiles.h"
#include "fetchers/adapters.h"
#include "media/media_extractor.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::tiktok {

namespace {

using nlohmann::json;
using fetchers::Article;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.tiktok");
    return l;
}

shell::DownloadSwitch g_download{"TIKTOK_DOWNLOAD_VIDEOS"};

// Reads leniently: a missing key, a null and a non-string value all give an empty string, so
// callers test for empty alone. An "id" given as the number 123 therefore counts as no id.
std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A float is cut toward zero, so 12.9 becomes 12. A missing, null or textual value gives nothing,
// which callers can tell from a real 0.
std::optional<long long> whole_number(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    return std::nullopt;
}

}  // namespace

bool DOWNLOAD_VIDEOS() { return g_download.on(); }

void set_download_videos_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

std::string user_url(const std::string& user) { return shell::host_url("tiktok.web", "/@" + user); }

std::optional<Article> entry_article(const json& entry, const std::string& user, const fetchers::DateTime& fetched_at) {
    if (!entry.is_object() || entry.empty()) return std::nullopt;
    const std::string id = text_field(entry, "id");
    // The id is the one required field, because the fallback address and the last-resort title are
    // built from it.
    if (id.empty()) return std::nullopt;
    std::string video_url = text_field(entry, "url");
    if (video_url.empty()) video_url = text_field(entry, "webpage_url");
    // Last fallback after "url" and "webpage_url": user "ann" and id "7" give the path
    // /@ann/video/7 on the tiktok.web host.
    if (video_url.empty()) video_url = shell::host_url("tiktok.web", "/@" + user + "/video/" + id);
    const std::string description = text_field(entry, "description");
    std::string title = text_field(entry, "title");
    if (title.empty()) title = util::utf8_prefix(description, 100);
    if (title.empty()) title = id;
    const std::string thumbnail = text_field(entry, "thumbnail");
    // Kept optional so that an absent duration prints "Unknown" while 0 prints "0s"; the two
    // counts below collapse to 0 instead.
    const auto duration = whole_number(entry, "duration");
    const long long views = whole_number(entry, "view_count").value_or(0);
    const long long likes = whole_number(entry, "like_count").value_or(0);

    std::vector<std::string> lines;
    if (!thumbnail.empty())
        lines.push_back("<div style=\"margin-bottom: 20px;\"><a href=\"" + video_url + "\"><img src=\"" + thumbnail +
                        "\" style=\"max-width: 100%; height: auto;\" /></a></div>");
    lines.push_back("<p><strong>User:</strong> @" + user + "</p>");
    lines.push_back("<p><strong>Duration:</strong> " + (duration ? std::to_string(*duration) + "s" : "Unknown") +
                    "</p>");
    // One line carries both counts and depends on views alone, so an entry without views shows no
    // likes either.
    if (views != 0)
        lines.push_back("<p><strong>Views:</strong> " + util::with_thousands(views) + " | <strong>Likes:</strong> " +
                        util::with_thousands(likes) + "</p>");
    if (!description.empty()) lines.push_back("<p>" + description + "</p>");
    lines.push_back("<p><a href=\"" + video_url + "\">Watch on TikTok</a></p>");
    std::string content;
    for (size_t i = 0; i < lines.size(); ++i) content += (i ? "\n" : "") + lines[i];

    Article a;
    a.url = video_url;
    a.title = "[@" + user + "] " + title;
    if (auto ts = whole_number(entry, "timestamp"))
        a.published_at = fetchers::DateTime::utc(std::chrono::system_clock::time_point(std::chrono::seconds(*ts)));
    else a.published_at = fetched_at;
    a.summary = description.empty() ? "Video by @" + user : util::utf8_prefix(description, 200);
    a.content = content;
    a.author = "@" + user;
    a.category = "Video";
    // A zero duration shows in the body but leaves duration_sec at its default.
    if (duration && *duration != 0) a.duration_sec = *duration;
    a.is_video = true;
    return a;
}

std::vector<Article> TikTokUserGenerator::fetch_articles() {
    const std::string extractor = media::media_extractor_path();
    if (extractor.empty()) {
        log()->error("yt-dlp is not installed: TikTok users cannot be listed");
        throw fetchers::SourceFailed("yt-dlp is not installed: TikTok users cannot be listed");
    }
    std::vector<Article> out;
    std::optional<std::string> failure;
    // An absent USERS option acts as an empty list: the run then returns no articles and does not
    // fail.
    for (const auto& user : options_.input("USERS").value_or(std::vector<std::string>{})) {
        try {
            auto got = fetch_user(extractor, user);
            out.insert(out.end(), got.begin(), got.end());
        } catch (const fetchers::SourceFailed& e) {
            // Keeps the first failure; fetch_user has already logged each one. If one user fails
            // and another gives three videos, the three are returned and the failure is dropped.
            if (!failure) failure = e.what();
        }
    }
    // A user page the extractor could not list is a failed fetch, not a user without videos.
    if (out.empty() && failure) throw fetchers::SourceFailed(*failure);
    return out;
}

std::vector<Article> TikTokUserGenerator::fetch_user(const std::string& extractor, const std::string& user) {
    std::vector<Article> out;
    log()->info("Fetching videos from user: @{}", user);
    json listing;
    try {
        listing = media::media_extractor_flat_listing(extractor, user_url(user), LISTING_ENTRIES,
                                                      std::chrono::seconds(LISTING_TIMEOUT_SEC));
    } catch (const std::exception& e) {
        const std::string message = "Error fetching user @" + user + ": " + e.what();
        log()->error("{}", message);
        // SourceFailed is the type fetch_articles catches to go on with the next user, so errors
        // from the extractor are converted to it.
        throw fetchers::SourceFailed(message);
    }
    auto entries = listing.find("entries");
    if (entries == listing.end() || !entries->is_array() || entries->empty()) {
        log()->info("No videos found for user: @{}", user);
        return out;
    }
    const auto fetched_at = fetchers::DateTime::utc(std::chrono::system_clock::now());
    for (const auto& entry : *entries) {
        try {
            auto article = entry_article(entry, user, fetched_at);
            if (!article) continue;
            // Runs before the move below because it appends to the article's content. It handles
            // its own errors, so a failed download still leaves the article in the result.
            if (DOWNLOAD_VIDEOS()) download(extractor, text_field(entry, "id"), *article);
            out.push_back(std::move(*article));
        } catch (const std::exception& e) {
            log()->warn("Skipping a listing entry of @{}: {}", user, e.what());
        }
    }
    log()->info("Found {} videos from @{}", out.size(), user);
    return out;
}

void TikTokUserGenerator::download(const std::string& extractor, const std::string& id, Article& article) {
    log()->info("Downloading video {}...", id);
    try {
        const auto dir = browser::media_download_dir("tiktok");
        // The extractor fills in the name template, so the file is called after the video's id;
        // the returned path tells where it was stored.
        auto file = media::run_media_extractor(extractor, {"-o", (dir / "%(id)s.%(ext)s").string(), "-f", "best"},
                                               article.url, std::chrono::seconds(DOWNLOAD_TIMEOUT_SEC));
        *article.content += "<p><strong>Downloaded to:</strong> " + file.string() + "</p>";
        log()->info("Downloaded: {}", file.filename().string());
    } catch (const std::exception& e) {
        log()->warn("Failed to download {}: {}", id, e.what());
    }
}

}  // namespace tarnwicket::platforms::tiktok
