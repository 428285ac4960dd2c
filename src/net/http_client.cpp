#include "net/http_client.h"

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "net/curl_transfer.h"

namespace tarnwicket::net {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse* out;
    size_t limit;
    const detail::TransferHooks* hooks;
    bool too_large = false;
    bool stopped = false;
    bool head_given = false;
    long status_seen = 0;  // of the answer whose headers are being read
};

// Hands the final answer's head to the hook once; false when the hook wants no more.
bool give_head(Transfer* t) {
    if (t->head_given || !t->hooks->on_head) return true;
    t->head_given = true;
    if (t->hooks->on_head(t->status_seen, t->out->headers)) return true;
    t->stopped = true;
    return false;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!give_head(t)) return 0;
    if (t->hooks->on_body) {
        if (t->hooks->on_body(std::string_view(data, len))) return len;
        t->stopped = true;
        return 0;
    }
    if (t->out->body.size() + len > t->limit) {
        t->too_large = true;
        return 0;  // makes curl end the transfer with a write error
    }
    t->out->body.append(data, len);
    return len;
}

std::string trim_blanks(std::string s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string line(data, len);
    // Each answer of a redirect chain (and any 100 Continue) starts with its status line: keep only the
    // headers of the last one.
    if (line.rfind("HTTP/", 0) == 0) {
        t->out->headers.clear();
        const size_t sp = line.find(' ');
        t->status_seen = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        return len;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos)
        t->out->headers.emplace_back(trim_blanks(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    return len;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

bool has_header(const Headers& h, const std::string& name) {
    for (const auto& [k, v] : h)
        if (curl_strequal(k.c_str(), name.c_str())) return true;
    return false;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (curl_strequal(k.c_str(), name.c_str())) return v;
    return std::nullopt;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

namespace detail {

HttpResponse run_transfer(const HttpRequest& rq, const TransferHooks& hooks) {
    global_init_once();
    HttpResponse out;
    out.final_url = rq.url;
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        out.error = "curl_easy_init failed";
        return out;
    }
    CURL* c = easy.get();
    Transfer t{&out, rq.options.max_response_bytes, &hooks};
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, rq.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Signals cannot carry time-outs in a threaded program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // No request of the client ever goes through a proxy, whatever http_proxy and friends say.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Only web addresses, also where a redirect points (no file://, no gopher:// from a hostile answer).
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, rq.options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, rq.options.max_redirects);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rq.options.timeout.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(rq.options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // whatever curl can decode; bodies come back decoded
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    std::unique_ptr<curl_slist, SlistDeleter> hdrs;
    auto add_header = [&](const std::string& line) { hdrs.reset(curl_slist_append(hdrs.release(), line.c_str())); };
    for (const auto& [k, v] : rq.options.headers) add_header(v.empty() ? k + ";" : k + ": " + v);

    std::unique_ptr<FILE, FileCloser> upload;
    std::unique_ptr<curl_mime, MimeDeleter> mime;

    if (rq.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (!rq.parts.empty()) {
        mime.reset(curl_mime_init(c));
        for (const auto& p : rq.parts) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            if (p.file) {
                if (curl_mime_filedata(part, p.file->c_str()) != CURLE_OK) {
                    out.error = "cannot read upload file " + p.file->string();
                    return out;
                }
                std::string fname = p.filename.empty() ? p.file->filename().string() : p.filename;
                curl_mime_filename(part, fname.c_str());
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
                if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            }
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        if (rq.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    } else if (rq.upload_file) {
        std::error_code ec;
        auto size = std::filesystem::file_size(*rq.upload_file, ec);
        upload.reset(ec ? nullptr : std::fopen(rq.upload_file->c_str(), "rb"));
        if (!upload) {
            out.error = "cannot read upload file " + rq.upload_file->string();
            return out;
        }
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        if (rq.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
        // Without this curl waits up to a second for a "100 Continue" that many servers never send.
        if (!has_header(rq.options.headers, "Expect")) add_header("Expect:");
    } else if (rq.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        if (rq.method == "POST" || !rq.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
        }
        if (rq.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
    }
    if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
    if (hooks.tune && !hooks.tune(c, out.error)) return out;

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    out.status = status;
    char* eff = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) out.final_url = eff;
    if (rc != CURLE_OK) {
        out.error = t.stopped      ? std::string(STOPPED_BY_HANDLER)
                    : t.too_large  ? "answer larger than " + std::to_string(t.limit) + " bytes"
                    : errbuf[0]    ? std::string(errbuf)
                                   : std::string(curl_easy_strerror(rc));
        return out;
    }
    // An answer without a body still has a head to show.
    if (!give_head(&t)) out.error = STOPPED_BY_HANDLER;
    return out;
}

}  // namespace detail

HttpResponse perform(const HttpRequest& request) { return detail::run_transfer(request, {}); }

HttpResponse get(const std::string& url, const RequestOptions& options) {
    return perform(HttpRequest{"GET", url, {}, std::nullopt, {}, options});
}

HttpResponse head(const std::string& url, const RequestOptions& options) {
    return perform(HttpRequest{"HEAD", url, {}, std::nullopt, {}, options});
}

HttpResponse del(const std::string& url, const RequestOptions& options) {
    return perform(HttpRequest{"DELETE", url, {}, std::nullopt, {}, options});
}

HttpResponse post(const std::string& url, const std::string& body, const std::string& content_type,
                  const RequestOptions& options) {
    HttpRequest rq{"POST", url, body, std::nullopt, {}, options};
    if (!content_type.empty() && !has_header(rq.options.headers, "Content-Type"))
        rq.options.headers.emplace_back("Content-Type", content_type);
    return perform(rq);
}

HttpResponse post_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options) {
    return post(url, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json", options);
}

HttpResponse post_json(const std::string& url, const nlohmann::ordered_json& body, const RequestOptions& options) {
    return post(url, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json", options);
}

HttpResponse put_file(const std::string& url, const std::filesystem::path& file, const std::string& content_type,
                      const RequestOptions& options) {
    HttpRequest rq{"PUT", url, {}, file, {}, options};
    if (!content_type.empty() && !has_header(rq.options.headers, "Content-Type"))
        rq.options.headers.emplace_back("Content-Type", content_type);
    return perform(rq);
}

HttpResponse post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                            const RequestOptions& options) {
    return perform(HttpRequest{"POST", url, {}, std::nullopt, parts, options});
}

}  // namespace tarnwicket::net
