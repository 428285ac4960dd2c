/*
 * Produces small real media files with ffmpeg and serves them, with pages that fetch them, from
 * two local servers: one for web pages and one for media. A test registers media with the headers
 * a request must carry, registers a page that fetches it, and afterwards asks served() how many
 * requests met those conditions. The counts are shared between the server's handlers and the test,
 * so both sides take one mutex.
 */
#include "support/capture_fixture.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "support/login_sites.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

namespace {

// Runs ffmpeg with the output path last and returns the file's bytes. "-y" lets it overwrite an
// earlier file instead of asking, and "-v error" keeps r.err down to the messages worth throwing.
// A file that cannot be read back gives an empty string.
std::string made(const fs::path& out, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out.string());
    auto r = util::run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed: " + r.err);
    return util::read_file(out).value_or("");
}

// Guards the served counts of every CaptureSites object, since handlers run on the server's
// threads while the test reads.
std::mutex g_served_mu;

}  // namespace

CaptureMedia::CaptureMedia(const fs::path& dir) {
    fs::create_directories(dir);
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
    const std::vector<std::string> picture = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2"};
    // Takes the first list by value, so tone and picture stay unchanged and can be reused for the
    // next file.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    audio_m4s = made(dir / "a.m4a", with(tone, {"-c:a", "aac", "-f", "mp4"}));
    video_only = made(dir / "v.mp4", with(picture, {"-c:v", "libx264", "-pix_fmt", "yuv420p"}));
    // Picture and tone are two inputs of one command; ffmpeg takes the video stream from the first
    // and the audio from the second.
    video_tone = made(dir / "vt.mp4", with(with(picture, tone), {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                                                 "aac", "-shortest"}));
    audio_mp4 = made(dir / "am.mp4", with(tone, {"-c:a", "aac"}));
    tone_mp3 = made(dir / "t.mp3", with(tone, {"-c:a", "libmp3lame"}));
}

CaptureSites::CaptureSites() : served_(std::make_shared<std::map<std::string, int>>()) {
    site.page("/set-cookies", "<html><body>logged in</body></html>",
              {{"Set-Cookie", "SESSDATA=profile-sess; Max-Age=31536000; Path=/"}});
    // Tracking calls of the pages land here.
    site.handle("/log", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
}

std::string CaptureSites::host_map() const {
    nlohmann::json m = nlohmann::json::object();
    const std::string web = "http://127.0.0.1:" + std::to_string(site.port());
    const std::string media = "http://localhost:" + std::to_string(cdn.port());
    for (const char* role : {"bilibili.web", "douyin.web", "tiktok.web", "kuaishou.web", "weibo.web", "xiaohongshu.web",
                             "xiaoyuzhou.web"})
        m[role] = web;
    for (const char* role : {"bilibili.video_cdn", "douyin.video_cdn", "tiktok.video_cdn", "kuaishou.media_cdn",
                             "weibo.media_cdn", "xiaohongshu.cdn"})
        m[role] = media;
    return m.dump();
}

void CaptureSites::video_page(const std::string& path, const std::vector<std::string>& fetches,
                              const std::string& extra) {
    nlohmann::json list = nlohmann::json::array();
    // An entry starting with "http" is used as it is; anything else is taken as a path on the
    // media server. The page then fetches them one after another once loaded, and a failed fetch
    // does not stop the next.
    for (const auto& f : fetches) list.push_back(f.rfind("http", 0) == 0 ? f : cdn_url(f));
    site.page(path, "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div id=\"player\"></div>" +
                        extra + "<script>const media = " + list.dump() +
                        ";\nwindow.addEventListener('load', async () => {\n"
                        "  for (const u of media) { try { await fetch(u, {mode: 'no-cors'}); } catch (e) {} }\n"
                        "});\n</script></body></html>");
}

void CaptureSites::media(const std::string& path, const std::string& body, const std::string& type,
                         std::map<std::string, std::string> need) {
    // A local copy of the shared pointer lets the handler capture the map itself; naming served_
    // in the lambda would capture this instead.
    auto served = served_;
    cdn.handle(path, [=](const httplib::Request& req, httplib::Response& res) {
        bool ok = true;
        // Each required header must match: "*" asks only for presence, Cookie needs the value
        // somewhere within it, and others must be equal. Thus "a=1; SESSDATA=profile-sess"
        // satisfies a Cookie need of "SESSDATA=profile-sess".
        for (const auto& [name, value] : need) {
            const std::string got = req.get_header_value(name);
            if (value == "*") ok = ok && req.has_header(name);
            else if (util::iequals(name, "Cookie")) ok = ok && util::contains(got, value);
            else ok = ok && got == value;
        }
        {
            std::lock_guard lk(g_served_mu);
            // Refused requests are not counted. The count rises before the answer is sent, so a
            // client that has the body will find it included.
            if (ok) ++(*served)[path];
        }
        res.set_header("Access-Control-Allow-Origin", "*");
        if (!ok) {
            res.status = 403;
            res.set_content("forbidden", "text/plain");
            return;
        }
        res.set_content(body, type);
    });
}

int CaptureSites::served(const std::string& path) const {
    std::lock_guard lk(g_served_mu);
    // Looking up with find keeps a query for an unknown path from adding an entry to the map.
    auto it = served_->find(path);
    return it == served_->end() ? 0 : it->second;
}

void make_capture_profile(const fs::path& profile, const CaptureSites& sites) {
    make_logged_in_profile(profile, sites.page("/set-cookies"));
}

}  // namespace tarnwicket::testing
