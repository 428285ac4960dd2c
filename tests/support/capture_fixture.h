#pragma once
// Fixture video pages for media capture: a site on 127.0.0.1 standing in for every platform's web
// host, whose pages load their media by script from a fixture CDN reached as "localhost" (so the CDN
// host patterns match it and nothing else), and the CDN itself, which serves real media made with
// ffmpeg only to a request that carries the desktop Chrome identity, the page as referer and the
// profile's login cookie. Every platform profile is a real one a browser logged in to.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/page_server.h"
#include "support/test_env.h"

namespace tarnwicket::testing {

inline constexpr const char* DESKTOP_CHROME =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36";

// The media files a CDN serves, made once per test by ffmpeg in `dir`.
struct CaptureMedia {
    explicit CaptureMedia(const std::filesystem::path& dir);
    std::string audio_m4s;   // 2 s sine tone, AAC in MP4 (a DASH audio stream)
    std::string video_only;  // 2 s test picture, no audio
    std::string video_tone;  // picture and tone
    std::string audio_mp4;   // tone alone in MP4
    std::string tone_mp3;    // tone as MP3
};

class CaptureSites {
public:
    CaptureSites();
    PageServer site;  // the platforms' web hosts
    PageServer cdn;   // every media CDN role, as http://localhost:<port>
    std::string page(const std::string& path) const { return site.url(path); }
    std::string cdn_url(const std::string& path) const { return cdn.url(path, "localhost"); }
    // TARNWICKET_HOST_MAP for both servers.
    std::string host_map() const;

    // A page that, once loaded, fetches each address in turn (from the CDN unless absolute).
    void video_page(const std::string& path, const std::vector<std::string>& fetches, const std::string& extra = {});
    // Serves `body` at `path` on the CDN (any query) as `type`, but only to a request whose headers hold
    // every (name, value) of `need` (value "*": present at all; a Cookie value: contained in it);
    // anyone else gets 403. Every request is counted by whether it was served.
    void media(const std::string& path, const std::string& body, const std::string& type,
               std::map<std::string, std::string> need);
    int served(const std::string& path) const;

private:
    std::shared_ptr<std::map<std::string, int>> served_;
};

// Sets the login cookie "SESSDATA=profile-sess" on 127.0.0.1 in a real profile at `profile`.
void make_capture_profile(const std::filesystem::path& profile, const CaptureSites& sites);

}  // namespace tarnwicket::testing
