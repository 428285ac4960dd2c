#include "platforms/youtube/source.h"

#include <chrono>
#include <cstdio>

#include "browser/profiles.h"
#include "fetchers/adapters.h"
#include "media/media_extractor.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::platforms::youtube {

namespace {

using nlohmann::json;
using fetchers::Article;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.youtube");
    return l;
}

shell::DownloadSwitch g_download{"YOUTUBE_DOWNLOAD_VIDEOS"};

std::string text_field(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<long long> whole_seconds(const json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    return std::nullopt;
}

// "20240115" at 00:00 UTC; nothing for anything that is not a real date.
std::optional<fetchers::DateTime> upload_day(const std::string& text) {
    if (text.size() != 8 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{year(std::stoi(text.substr(0, 4))), month(std::stoul(text.substr(4, 2))),
                             day(std::stoul(text.substr(6, 2)))};
    if (!ymd.ok()) return std::nullopt;
    return fetchers::DateTime::utc(sys_days(ymd));
}

}  // namespace

bool DOWNLOAD_VIDEOS() { return g_download.on(); }

void set_download_videos_for_tests(std::optional<bool> on) { g_download.set_for_tests(on); }

std::string channel_url(const std::string& input) {
    if (input.rfind('@', 0) == 0) return shell::host_url("youtube.web", "/" + input + "/videos");
    if (input.rfind("UC", 0) == 0) return shell::host_url("youtube.web", "/channel/" + input + "/videos");
    if (input.rfind("http", 0) == 0) return input;
    // Address recognition stores handles without their '@'.
    return shell::host_url("youtube.web", "/@" + input + "/videos");
}

std::string length_text(const json& duration) {
    if (duration.is_null()) return "Unknown";
    auto secs = whole_seconds(duration);
    if (!secs) return "";
    const long long h = *secs / 3600, m = (*secs % 3600) / 60, s = *secs % 60;
    char buf[64];
    if (h > 0) std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", h, m, s);
    else std::snprintf(buf, sizeof buf, "%02lld:%02lld", m, s);
    return buf;
}

std::optional<Article> entry_article(const json& entry, const std::string& channel_name,
                                     const fetchers::DateTime& fetched_at) {
    if (!entry.is_object() || entry.empty()) return std::nullopt;
    std::string id = text_field(entry, "id");
    if (id.empty()) return std::nullopt;
    const std::string video_url = shell::host_url("youtube.web", "/watch?v=" + id);
    std::string title = text_field(entry, "title");
    if (title.empty()) title = id;
    const std::string description = text_field(entry, "description");
    std::string thumbnail = text_field(entry, "thumbnail");
    if (thumbnail.empty()) thumbnail = shell::host_url("youtube.thumbnail", "/vi/" + id + "/hqdefault.jpg");
    const json duration = entry.value("duration", json());

    std::string content = "\n<div style=\"margin-bottom: 20px;\">\n    <a href=\"" + video_url + "\">\n        <img src=\"" +
                          thumbnail + "\" style=\"max-width: 100%; height: auto;\" />\n    </a>\n</div>\n" +
                          "<p><strong>Channel:</strong> " + channel_name + "</p>\n" +
                          "<p><strong>Duration:</strong> " + length_text(duration) + "</p>\n" +
                          (description.empty() ? std::string() : "<p>" + util::utf8_prefix(description, 500) + "...</p>") +
                          "\n<p><a href=\"" + video_url + "\">Watch on YouTube</a></p>\n";

    Article a;
    a.url = video_url;
    a.title = "[" + channel_name + "] " + title;
    a.published_at = upload_day(text_field(entry, "upload_date")).value_or(fetched_at);
    a.summary = description.empty() ? "Video by " + channel_name : util::utf8_prefix(description, 200);
    a.content = content;
    a.author = channel_name;
    a.category = "Video";
    if (auto secs = whole_seconds(duration); secs && *secs != 0) a.duration_sec = *secs;
    a.is_video = true;
    return a;
}

std::vector<Article> YouTubeChannelGenerator::fetch_articles() {
    const std::string extractor = media::media_extractor_path();
    if (extractor.empty()) {
        log()->error("yt-dlp is not installed: YouTube channels cannot be listed");
        throw fetchers::SourceFailed("yt-dlp is not installed: YouTube channels cannot be listed");
    }
    std::vector<Article> out;
    std::optional<std::string> failure;
    for (const auto& input : options_.input("CHANNELS").value_or(std::vector<std::string>{})) {
        try {
            auto got = fetch_channel(extractor, input);
            out.insert(out.end(), got.begin(), got.end());
        } catch (const fetchers::SourceFailed& e) {
            if (!failure) failure = e.what();
        }
    }
    // A channel the extractor could not list is a failed fetch, not a channel without videos.
    if (out.empty() && failure) throw fetchers::SourceFailed(*failure);
    return out;
}

std::vector<Article> YouTubeChannelGenerator::fetch_channel(const std::string& extractor, const std::string& input) {
    std::vector<Article> out;
    log()->info("Fetching videos from channel: {}", input);
    json listing;
    try {
        listing = media::media_extractor_flat_listing(extractor, channel_url(input), LISTING_ENTRIES,
                                                      std::chrono::seconds(LISTING_TIMEOUT_SEC));
    } catch (const std::exception& e) {
        const std::string message = "Error fetching channel " + input + ": " + e.what();
        log()->error("{}", message);
        throw fetchers::SourceFailed(message);
    }
    auto entries = listing.find("entries");
    if (entries == listing.end() || !entries->is_array() || entries->empty()) {
        log()->info("No videos found for channel: {}", input);
        return out;
    }
    std::string channel_name = text_field(listing, "uploader");
    if (channel_name.empty()) channel_name = text_field(listing, "channel");
    if (channel_name.empty()) channel_name = input;
    const auto fetched_at = fetchers::DateTime::utc(std::chrono::system_clock::now());
    for (const auto& entry : *entries) {
        try {
            auto article = entry_article(entry, channel_name, fetched_at);
            if (!article) continue;
            if (DOWNLOAD_VIDEOS()) download(extractor, text_field(entry, "id"), *article);
            out.push_back(std::move(*article));
        } catch (const std::exception& e) {
            log()->warn("Skipping a listing entry of {}: {}", input, e.what());
        }
    }
    log()->info("Found {} videos from {}", out.size(), input);
    return out;
}

void YouTubeChannelGenerator::download(const std::string& extractor, const std::string& id, Article& article) {
    log()->info("Downloading video {}...", id);
    try {
        const auto dir = browser::media_download_dir("youtube");
        auto file = media::run_media_extractor(extractor,
                                               {"-o", (dir / "%(id)s.%(ext)s").string(), "-f", "best[ext=mp4]/best"},
                                               article.url, std::chrono::seconds(DOWNLOAD_TIMEOUT_SEC));
        *article.content += "<p><strong>Downloaded to:</strong> " + file.string() + "</p>";
        log()->info("Downloaded: {}", file.filename().string());
    } catch (const std::exception& e) {
        log()->warn("Failed to download {}: {}", id, e.what());
    }
}

}  // namespace tarnwicket::platforms::youtube
