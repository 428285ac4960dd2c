/*
 * Streams a URL into a file and keeps that file only when the whole transfer held up. The head
 * handler judges status and content type before the destination is opened, and the piece handler
 * then writes and watches the clock. A handler that refuses records its reason in stop and returns
 * false; after the stream ends that reason is logged and the file removed. A transfer that was not
 * stopped must still show no error, a received head and enough bytes on disk.
 */
#include <chrono>
#include <fstream>

#include "media/capture.h"
#include "media/temp_file.h"
#include "net/chrome_client.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::media {

namespace fs = std::filesystem;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.capture");
    return l;
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace

bool curl_download(const std::string& url, const HeaderList& headers, const fs::path& dest, double timeout_sec,
                   size_t min_bytes) {
    using Clock = std::chrono::steady_clock;
    net::HttpRequest req;
    req.url = url;
    req.options.headers = headers;
    // Fractions of a second survive the conversion: 2.5 becomes 2500 ms.
    req.options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_sec * 1000));

    enum class Stop { none, status, content_type, open_failed, write_failed, too_slow };
    Stop stop = Stop::none;
    // Stays 0 until a head arrives, which is how the code after the stream recognises that nothing
    // answered.
    long status = 0;
    std::string content_type;
    std::ofstream out;
    size_t written = 0;
    Clock::time_point began;

    net::StreamHandlers handlers;
    handlers.piece_bytes = 65536;
    handlers.on_head = [&](long st, const net::Headers& hs) {
        status = st;
        if (st != 200 && st != 206) {
            stop = Stop::status;
            return false;
        }
        for (const auto& [name, value] : hs)
            if (util::iequals(name, "Content-Type")) content_type = util::to_lower(util::trim(value));
        if (is_non_media_content_type(content_type)) {
            stop = Stop::content_type;
            return false;
        }
        // Opened only after the head is accepted, so an error page or a refused type is never
        // written to the destination.
        out.open(dest, std::ios::binary | std::ios::trunc);
        if (!out) {
            stop = Stop::open_failed;
            return false;
        }
        // The body's time runs from here, so the wait for the head does not count against it. The
        // limit is compared only when a piece arrives.
        began = Clock::now();
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) {
            stop = Stop::write_failed;
            return false;
        }
        written += piece.size();
        if (std::chrono::duration<double>(Clock::now() - began).count() > timeout_sec) {
            stop = Stop::too_slow;
            return false;
        }
        return true;
    };

    const net::HttpResponse r = net::chrome_stream(req, handlers);
    if (out.is_open()) out.close();
    // Closing flushes buffered bytes and can fail even though each write succeeded. It counts on
    // its own only when no handler has already given a reason.
    const bool close_failed = out.fail() && stop == Stop::none;
    switch (stop) {
        case Stop::status:
            log()->warn("HTTP {} from {}", status, cut(url, 120));
            break;
        case Stop::content_type:
            log()->warn("refused non-media content type {} from {}", content_type, cut(url, 120));
            break;
        case Stop::open_failed:
        case Stop::write_failed:
            log()->warn("could not write {}", dest.string());
            break;
        case Stop::too_slow:
            log()->warn("download exceeded {} s, cut off: {}", timeout_sec, cut(url, 120));
            break;
        case Stop::none:
            break;
    }
    if (stop == Stop::none && !r.error.empty()) log()->warn("download failed: {} ({})", r.error, cut(url, 120));
    if (stop != Stop::none || !r.error.empty() || close_failed) {
        remove_file(dest);
        return false;
    }
    if (status == 0) {
        log()->warn("download failed: no answer from {}", cut(url, 120));
        remove_file(dest);
        return false;
    }
    // The size on disk decides, and a file of exactly min_bytes passes.
    const auto size = file_size_or_zero(dest);
    if (size < min_bytes) {
        log()->warn("download too small ({} bytes < {}): {}", size, min_bytes, cut(url, 120));
        remove_file(dest);
        return false;
    }
    (void)written;
    return true;
}

}  // namespace tarnwicket::media
