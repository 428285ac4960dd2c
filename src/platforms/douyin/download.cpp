#include "platforms/douyin/download.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "cdp/browser.h"
#include "cdp/errors.h"
#include "net/chrome_client.h"
#include "platforms/douyin/browser.h"
#include "platforms/douyin/source.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/pause.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::platforms::douyin {

namespace {

namespace fs = std::filesystem;

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.douyin");
    return l;
}

std::string mb(uintmax_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

uintmax_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool is_address_literal(const std::string& host) {
    return host == "localhost" || host.find_first_not_of("0123456789.") == std::string::npos ||
           host.find(':') != std::string::npos;
}

// Whether a captured request went to the video CDN: the role's own host and port, or a host of its
// domain (an address literal, as a mapped local server has, matches only with its port).
bool on_video_cdn(const std::string& url) {
    const std::string authority = util::url_authority(url);
    if (authority.empty()) return false;
    if (authority == util::to_lower(shell::host_authority("douyin.video_cdn"))) return true;
    const std::string host = authority.substr(0, authority.rfind(':') == std::string::npos ? authority.size()
                                                                                            : authority.rfind(':'));
    for (const auto& pattern : shell::host_patterns("douyin.video_cdn"))
        if (!is_address_literal(pattern) && util::contains(host, util::to_lower(pattern))) return true;
    return false;
}

// Every cookie of every domain that has a name, as one Cookie header.
std::string cookie_header(const browser::BrowserHandle& browser) {
    std::string out;
    for (const auto& c : browser->cookies(cdp::CookieScope::browser)) {
        if (c.name.empty()) continue;
        out += (out.empty() ? "" : "; ") + c.name + "=" + c.value;
    }
    return out;
}

// Streams `url` into `target` in pieces (never the whole body in memory). A status other than 200, a
// broken transfer or a file under `min_bytes` fail it and leave no file. The bytes go to a ".part"
// file first, so an interrupted transfer never passes for a finished one on the next run.
bool transfer(const std::string& url, const net::Headers& headers, int timeout_sec, const fs::path& target,
              uintmax_t min_bytes, long* status_out) {
    const fs::path part = target.string() + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) {
        log()->warn("Cannot write {}", part.string());
        return false;
    }
    net::HttpRequest request;
    request.url = url;
    request.options.headers = headers;
    request.options.timeout = std::chrono::seconds(timeout_sec);
    long status = 0;
    net::StreamHandlers handlers;
    handlers.piece_bytes = TRANSFER_PIECE_BYTES;
    handlers.on_head = [&status](long s, const net::Headers&) {
        status = s;
        return s == 200;
    };
    handlers.on_piece = [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        return static_cast<bool>(out);
    };
    const net::HttpResponse r = net::chrome_stream(request, handlers);
    out.close();
    if (status_out) *status_out = status ? status : r.status;
    const bool complete = status == 200 && r.error.empty() && out.good();
    if (!complete || size_or_zero(part) < min_bytes) {
        if (status == 200 && !r.error.empty()) log()->warn("Transfer of {} broke off: {}", url, r.error);
        else if (status == 200 && size_or_zero(part) < min_bytes)
            log()->warn("Transfer of {} gave only {} bytes", url, size_or_zero(part));
        remove_quietly(part);
        return false;
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        remove_quietly(part);
        return false;
    }
    return true;
}

void download_video(const browser::BrowserHandle& browser, const std::string& page_url, const fs::path& dir) {
    auto kind = post_type_and_id(page_url);
    if (!browser || !kind || kind->first != "video") return;
    const std::string id = kind->second;
    const fs::path final_file = dir / (id + ".mp4");
    if (size_or_zero(final_file) > 0) {
        log()->info("Already downloaded: {}", final_file.filename().string());
        return;
    }

    const cdp::PageHandle& page = browser.page();
    std::string video_url, audio_url;
    try {
        page.start_capture();
        try {
            page.open(page_url);
            util::pause_for(VIDEO_RENDER_WAIT_SEC);
            const auto packets =
                page.take_packets(PACKET_WAIT_SEC * util::pause_scale(), MAX_CAPTURED_PACKETS);
            for (const auto& p : packets) {
                if (!on_video_cdn(p.url)) continue;
                if (video_url.empty() && util::contains(p.url, "media-video")) video_url = p.url;
                if (audio_url.empty() && util::contains(p.url, "media-audio")) audio_url = p.url;
                if (!video_url.empty() && !audio_url.empty()) break;
            }
        } catch (...) {
            page.stop_capture();
            throw;
        }
        page.stop_capture();
    } catch (const cdp::BrowserGone&) {
        throw;
    } catch (const std::exception& e) {
        log()->warn("Video page {} could not be captured: {}", page_url, e.what());
        return;
    }
    if (video_url.empty()) {
        log()->error("No media-video stream captured for video {}", id);
        return;
    }

    const net::Headers headers = {{"User-Agent", DESKTOP_CHROME_USER_AGENT},
                                  {"Referer", page_url},
                                  {"Cookie", cookie_header(browser)}};
    const fs::path video_file = dir / ("." + id + ".video.mp4");
    const fs::path audio_file = dir / ("." + id + ".audio.mp4");
    long status = 0;
    if (!transfer(video_url, headers, VIDEO_TRANSFER_TIMEOUT_SEC, video_file, MIN_STREAM_BYTES, &status)) {
        log()->warn("Video stream of {} failed (HTTP {})", id, status);
        return;
    }
    bool have_audio = false;
    if (!audio_url.empty()) {
        have_audio = transfer(audio_url, headers, VIDEO_TRANSFER_TIMEOUT_SEC, audio_file, MIN_STREAM_BYTES, &status);
        if (!have_audio) log()->warn("Audio stream of {} failed (HTTP {}); going on without it", id, status);
    }

    if (have_audio) {
        util::RunOptions o;
        o.timeout = std::chrono::seconds(MUX_TIMEOUT_SEC);
        const auto r = util::run_process(
            {"ffmpeg", "-y", "-i", video_file.string(), "-i", audio_file.string(), "-c", "copy", final_file.string()}, o);
        if (r.started && !r.timed_out && r.exit_code == 0 && size_or_zero(final_file) > 0) {
            remove_quietly(video_file);
            remove_quietly(audio_file);
            log()->info("Downloaded + muxed: {} ({})", final_file.filename().string(), mb(size_or_zero(final_file)));
        } else {
            remove_quietly(final_file);  // a half-written output must not pass for a download next time
            const std::string why = !r.started ? "ffmpeg not found" : r.timed_out ? "timed out" : util::trim(r.err);
            log()->warn("ffmpeg mux failed; keeping raw streams {} and {}: {}", video_file.string(), audio_file.string(),
                        util::utf8_prefix(why, 300));
        }
        return;
    }
    log()->warn("No audio stream captured — output will be silent");
    std::error_code ec;
    fs::rename(video_file, final_file, ec);
    if (ec) {
        log()->warn("Cannot rename {}: {}", video_file.string(), ec.message());
        return;
    }
    log()->info("Downloaded (video only): {} ({})", final_file.filename().string(), mb(size_or_zero(final_file)));
}

void download_note_photos(const fetchers::Article& note, const fs::path& user_dir) {
    auto kind = post_type_and_id(note.url);
    if (!kind || kind->first != "note" || note.images.empty()) return;
    const fs::path folder = user_dir / "notes" / kind->second;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        log()->warn("Cannot create {}: {}", folder.string(), ec.message());
        return;
    }
    const net::Headers headers = {{"User-Agent", DESKTOP_CHROME_USER_AGENT}, {"Referer", note.url}};
    for (size_t i = 0; i < note.images.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const fs::path file = folder / photo_file_name(n, note.images[i]);
        if (size_or_zero(file) > 0) continue;
        long status = 0;
        if (!transfer(note.images[i], headers, PHOTO_TRANSFER_TIMEOUT_SEC, file, 1, &status))
            log()->warn("img {} HTTP {}", n, status);
    }
    log()->info("Note {} photos -> {}", kind->second, folder.string());
}

}  // namespace

std::filesystem::path user_download_dir(const std::string& sec_uid) {
    std::string name = short_uid(sec_uid);
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!keep) c = '_';
    }
    if (name.empty()) name = "_";
    return MEDIA_DOWNLOAD_DIR() / name;
}

std::string photo_file_name(int n, const std::string& url) {
    const std::string lower = util::to_lower(url);
    const char* ext = util::contains(lower, ".webp") ? ".webp" : util::contains(lower, ".png") ? ".png" : ".jpg";
    std::string number = std::to_string(n);
    if (number.size() < 2) number = "0" + number;
    return number + ext;
}

void download_posts(const browser::BrowserHandle& browser, const std::string& sec_uid,
                    const std::vector<fetchers::Article>& articles, bool videos, bool images) {
    const fs::path dir = user_download_dir(sec_uid);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log()->warn("Cannot create {}: {}", dir.string(), ec.message());
        return;
    }
    for (const auto& a : articles) {
        try {
            if (videos && util::contains(a.url, "/video/")) download_video(browser, a.url, dir);
            if (images && util::contains(a.url, "/note/")) download_note_photos(a, dir);
        } catch (const cdp::BrowserGone&) {
            throw;
        } catch (const std::exception& e) {
            log()->warn("Download of {} failed: {}", a.url, e.what());
        }
    }
}

}  // namespace tarnwicket::platforms::douyin
