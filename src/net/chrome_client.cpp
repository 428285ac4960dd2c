#include "net/chrome_client.h"

#include <curl/curl.h>
#include <mutex>
#include <openssl/ssl.h>

#include "net/curl_transfer.h"

namespace tarnwicket::net {

namespace {

// Every header Chrome may send, in the order it writes them. Those with a value go out on every
// request; the empty ones only hold the place of a header a caller supplies (a cookie, a referrer).
const Headers& header_slots() {
    static const Headers slots = {
        {"Connection", "keep-alive"},
        {"Cache-Control", ""},
        {"sec-ch-ua", R"("Chromium";v="122", "Not(A:Brand";v="24", "Google Chrome";v="122")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("Windows")"},
        {"Upgrade-Insecure-Requests", "1"},
        {"Origin", ""},
        {"Content-Type", ""},
        {"User-Agent", CHROME_USER_AGENT},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-User", "?1"},
        {"Sec-Fetch-Dest", "document"},
        {"Referer", ""},
        {"Accept-Encoding", "gzip, deflate, br"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Cookie", ""},
        {"Range", ""},
    };
    return slots;
}

// Chrome's cipher suites after the TLS 1.3 ones, in its order, in OpenSSL's names.
constexpr const char* TLS12_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
constexpr const char* TLS13_CIPHERS = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* GROUPS = "X25519:P-256:P-384";
constexpr const char* SIGNATURE_ALGORITHMS =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
    "rsa_pss_rsae_sha512:RSA+SHA512";

std::mutex g_test_trust_mu;
std::optional<std::string> g_test_trust;

// The parts of Chrome's hello that only OpenSSL itself can be told, set on curl's context before the
// handshake.
CURLcode shape_tls_context(CURL*, void* ssl_ctx, void*) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_ALGORITHMS) != 1) return CURLE_SSL_CIPHER;
    // Chrome asks for a stapled OCSP answer and for certificate timestamps but does not insist on
    // either; without a status callback OpenSSL ignores what comes back, and the permissive mode
    // never fails a handshake over the timestamps.
    SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
    if (SSL_CTX_enable_ct(ctx, SSL_CT_VALIDATION_PERMISSIVE) != 1) return CURLE_SSL_CIPHER;
    SSL_CTX_set_options(ctx, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_TLSEXT_PADDING);
    // Chrome offers to take a session ticket; curl turns the offer off.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_post_handshake_auth(ctx, 0);
    return CURLE_OK;
}

bool set_ok(CURLcode rc, const char* what, std::string& error) {
    if (rc == CURLE_OK) return true;
    error = std::string("cannot set ") + what + ": " + curl_easy_strerror(rc);
    return false;
}

bool shape_as_chrome(CURL* c, bool has_accept_encoding, std::string& error) {
    if (!set_ok(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)), "HTTP/2", error))
        return false;
    // Chrome gives its one request stream the highest weight.
    curl_easy_setopt(c, CURLOPT_STREAM_WEIGHT, 256L);
    if (!set_ok(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)), "TLS version",
                error) ||
        !set_ok(curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, TLS12_CIPHERS), "cipher list", error) ||
        !set_ok(curl_easy_setopt(c, CURLOPT_TLS13_CIPHERS, TLS13_CIPHERS), "TLS 1.3 ciphers", error) ||
        !set_ok(curl_easy_setopt(c, CURLOPT_SSL_EC_CURVES, GROUPS), "groups", error) ||
        !set_ok(curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, shape_tls_context), "TLS context hook", error))
        return false;
    // Bodies come back decoded whatever the server chose of what the Accept-Encoding header offered
    // (the header itself is ours, in its place). A request without the header must stay without it:
    // curl would otherwise write one of its own.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, has_accept_encoding ? "" : nullptr);
    std::lock_guard lock(g_test_trust_mu);
    if (g_test_trust) {
        // curl copies the blob.
        curl_blob blob{g_test_trust->data(), g_test_trust->size(), CURL_BLOB_COPY};
        if (!set_ok(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob), "test certificate", error)) return false;
    }
    return true;
}

HttpRequest as_chrome(const HttpRequest& request) {
    HttpRequest rq = request;
    rq.options.headers = chrome_headers(request.options.headers);
    return rq;
}

std::function<bool(CURL*, std::string&)> chrome_tuning(const HttpRequest& rq) {
    bool has_accept_encoding = false;
    for (const auto& kv : rq.options.headers)
        has_accept_encoding = has_accept_encoding || curl_strequal(kv.first.c_str(), "Accept-Encoding");
    return [has_accept_encoding](CURL* c, std::string& error) { return shape_as_chrome(c, has_accept_encoding, error); };
}

// Cuts a body into pieces of one size, whatever sizes curl hands it in.
class Pieces {
public:
    Pieces(size_t size, const std::function<bool(std::string_view)>& out) : size_(size ? size : 65536), out_(out) {}

    bool feed(std::string_view data) {
        if (!out_) return true;
        if (!held_.empty()) {
            const size_t take = std::min(size_ - held_.size(), data.size());
            held_.append(data.substr(0, take));
            data.remove_prefix(take);
            if (held_.size() < size_) return true;
            if (!out_(held_)) return false;
            held_.clear();
        }
        for (; data.size() >= size_; data.remove_prefix(size_))
            if (!out_(data.substr(0, size_))) return false;
        held_.assign(data);
        return true;
    }

    bool finish() {
        if (!out_ || held_.empty()) return true;
        const bool more = out_(held_);
        held_.clear();
        return more;
    }

private:
    size_t size_;
    const std::function<bool(std::string_view)>& out_;
    std::string held_;
};

}  // namespace

Headers chrome_headers(const Headers& caller) {
    Headers out;
    std::vector<bool> placed(caller.size(), false);
    for (const auto& [name, value] : header_slots()) {
        bool given = false;
        for (size_t i = 0; i < caller.size(); ++i) {
            if (!curl_strequal(caller[i].first.c_str(), name.c_str())) continue;
            given = placed[i] = true;
            if (!caller[i].second.empty()) out.push_back(caller[i]);
        }
        if (!given && !value.empty()) out.emplace_back(name, value);
    }
    for (size_t i = 0; i < caller.size(); ++i)
        if (!placed[i] && !caller[i].second.empty()) out.push_back(caller[i]);
    return out;
}

HttpResponse chrome_perform(const HttpRequest& request) {
    const HttpRequest rq = as_chrome(request);
    detail::TransferHooks hooks;
    hooks.tune = chrome_tuning(rq);
    return detail::run_transfer(rq, hooks);
}

HttpResponse chrome_get(const std::string& url, const RequestOptions& options) {
    return chrome_perform(HttpRequest{"GET", url, {}, std::nullopt, {}, options});
}

HttpResponse chrome_stream(const HttpRequest& request, const StreamHandlers& handlers) {
    Pieces pieces(handlers.piece_bytes, handlers.on_piece);
    const HttpRequest rq = as_chrome(request);
    detail::TransferHooks hooks;
    hooks.tune = chrome_tuning(rq);
    hooks.on_head = [&](long status, const Headers& headers) { return !handlers.on_head || handlers.on_head(status, headers); };
    hooks.on_body = [&](std::string_view bytes) { return pieces.feed(bytes); };
    HttpResponse out = detail::run_transfer(rq, hooks);
    if (out.error.empty() && !pieces.finish()) out.error = detail::STOPPED_BY_HANDLER;
    return out;
}

void set_extra_trusted_certificate_for_tests(std::optional<std::string> pem) {
    std::lock_guard lock(g_test_trust_mu);
    g_test_trust = std::move(pem);
}

}  // namespace tarnwicket::net
