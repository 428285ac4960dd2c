/*
 * Turns a request path into a file below the UI directory and answers with its content, compressed
 * where that helps. file_inside decides whether the path names a servable file, and serve_file
 * reads it, picks the media type from the extension and chooses between the plain and the gzip
 * body. Gzip bodies are kept in a map shared by the request threads and guarded by one mutex.
 */
#include "app/static_files.h"

#include <zlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "util/files.h"
#include "util/text.h"

namespace tarnwicket::app {

namespace fs = std::filesystem;

namespace {

const char* mime_for(const fs::path& p) {
    std::string ext = util::to_lower(p.extension().string());
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".webmanifest") return "application/manifest+json";
    return "application/octet-stream";
}

// Formats that are compressed already, such as PNG, JPEG and WOFF2, are left out because gzip
// would gain next to nothing.
bool compressible(const std::string& mime) {
    return mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml" ||
           mime == "application/manifest+json" || mime == "image/x-icon";
}

std::optional<std::string> gzip(const std::string& in) {
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead
    // of its own wrapper.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // The buffer holds the worst case, so a single deflate call with Z_FINISH can complete the
    // stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// "gzip" among the accepted encodings with a weight above zero.
bool accepts_gzip(const httplib::Request& req) {
    std::string ae = util::to_lower(req.get_header_value("Accept-Encoding"));
    size_t start = 0;
    while (start <= ae.size()) {
        size_t end = ae.find(',', start);
        if (end == std::string::npos) end = ae.size();
        std::string item = ae.substr(start, end - start);
        start = end + 1;
        size_t semi = item.find(';');
        // For "br, gzip;q=0" the first item is skipped, the second matches once trimmed, and its
        // weight of 0 makes the answer false. A missing header gives one empty item and also
        // false.
        if (util::trim(item.substr(0, semi)) != "gzip") continue;
        if (semi == std::string::npos) return true;
        size_t q = item.find("q=", semi);
        if (q == std::string::npos) return true;
        return std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    return false;
}

// The UI's files change only when it is rebuilt: each is compressed once, at its first request, and
// kept while its size and modification time stay the same.
struct Compressed {
    fs::file_time_type mtime;
    std::uintmax_t size = 0;
    std::shared_ptr<const std::string> body;  // null: compression does not pay for this file
};

constexpr std::uintmax_t MIN_COMPRESS = 1024;
constexpr std::uintmax_t MAX_COMPRESS = 8 * 1024 * 1024;

std::mutex g_cache_mu;
std::map<fs::path, Compressed> g_cache;

std::shared_ptr<const std::string> compressed_copy(const fs::path& file, const std::string& content) {
    std::error_code ec;
    auto mtime = fs::last_write_time(file, ec);
    if (ec) return nullptr;
    {
        std::lock_guard lk(g_cache_mu);
        auto it = g_cache.find(file);
        // A null body is returned from here too, so a file that does not shrink enough is not
        // compressed again.
        if (it != g_cache.end() && it->second.mtime == mtime && it->second.size == content.size()) return it->second.body;
    }
    std::shared_ptr<const std::string> body;
    // Compression runs outside the lock so that other files are not held up. Two first requests
    // may both do the work, and the later one's entry stays. The gain must exceed 64 bytes: from
    // 2000 bytes, a result of 1935 is kept and one of 1936 is not.
    if (auto z = gzip(content); z && z->size() + 64 < content.size()) body = std::make_shared<const std::string>(std::move(*z));
    std::lock_guard lk(g_cache_mu);
    g_cache[file] = Compressed{mtime, content.size(), body};
    return body;
}

}  // namespace

std::optional<fs::path> file_inside(const fs::path& root, const std::string& rel) {
    // A NUL would cut the path short in the system calls, which read C strings.
    if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
    fs::path p(rel);
    if (p.is_absolute() || p.has_root_name()) return std::nullopt;
    for (const auto& seg : p)
        if (seg == "..") return std::nullopt;
    std::error_code ec;
    // Symbolic links are resolved here, so a link that leads out of the root fails the comparison
    // below.
    fs::path full = fs::weakly_canonical(root / p, ec);
    if (ec) return std::nullopt;
    // Compares whole path components: with root /srv/ui, the path /srv/ui-old/a.js fails at
    // "ui-old", although it would pass as a text prefix. The root must itself be canonical and
    // without a trailing slash, or nothing matches.
    auto [rend, _] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (rend != root.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

bool serve_file(const httplib::Request& req, httplib::Response& res, const fs::path& file) {
    auto content = util::read_file(file);
    if (!content) return false;
    std::string mime = mime_for(file);
    res.status = 200;
    if (compressible(mime) && content->size() >= MIN_COMPRESS && content->size() <= MAX_COMPRESS) {
        // Set on the plain answer as well, so that a shared cache does not give one client's
        // encoding to another.
        res.set_header("Vary", "Accept-Encoding");
        if (accepts_gzip(req)) {
            if (auto z = compressed_copy(file, *content)) {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(*z, mime.c_str());
                return true;
            }
        }
    }
    res.set_content(std::move(*content), mime.c_str());
    return true;
}

}  // namespace tarnwicket::app
