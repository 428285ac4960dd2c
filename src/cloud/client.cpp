/*
 * Turns a CloudCall into an HTTP request and the outcome into a CloudAnswer. call() settles the
 * token and base address first and gives up before any network traffic when one it needs is empty;
 * then it builds the URL, headers and body for net::perform. The endpoint and token readers turn
 * exceptions into empty strings, which is what call() tests for. get() and post_json() only fill a
 * CloudCall and pass it on. No state is kept here, so settings are asked again whenever a call
 * needs them or a text is masked.
 */
#include "cloud/client.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "shell/config.h"
#include "shell/settings.h"
#include "util/text.h"

namespace tarnwicket::cloud {

namespace {

std::string without_trailing_slash(std::string s) {
    // Blanks go first, otherwise a "/" followed by a space would survive the loop. A text of
    // nothing but slashes ends up empty and so counts as not configured.
    s = util::trim(s);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string url_encode(const std::string& s) {
    std::string out;
    // Unsigned, because std::isalnum is undefined for negative values and %02X would print a
    // sign-extended byte. "/" is encoded too (%2F), so pass single path segments, not a whole
    // path.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

namespace {

// A token shorter than this is not masked: replacing two or three letters everywhere would garble
// every message while hiding nothing worth hiding.
constexpr size_t MIN_MASKED_SECRET = 4;

void mask_one(std::string& text, const std::string& secret) {
    // This also stops the empty secret (no token stored): find would match it at each position and
    // the loop would insert masks forever.
    if (secret.size() < MIN_MASKED_SECRET) return;
    // The search resumes behind the three stars just written, so a mask is never matched again.
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
}

}  // namespace

std::string effective_endpoint() {
    try {
        return without_trailing_slash(shell::settings::resolve_cloud_endpoint());
    } catch (...) {
        return {};
    }
}

std::string stored_endpoint() {
    try {
        auto doc = shell::settings::load();
        auto it = doc.find("cloud_endpoint");
        // A value that is not a string counts as none; unlike effective_endpoint(), nothing is put
        // in its place.
        if (it == doc.end() || !it->is_string()) return {};
        return without_trailing_slash(it->get<std::string>());
    } catch (...) {
        return {};
    }
}

std::string stored_token() {
    try {
        return shell::settings::cloud_token();
    } catch (...) {
        return {};
    }
}

// The extra secret matters when a call carried a token of its own, which the stored one would not
// match.
std::string mask_secrets(std::string text, const std::string& extra_secret) {
    mask_one(text, stored_token());
    mask_one(text, extra_secret);
    return text;
}

std::optional<nlohmann::json> CloudAnswer::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> CloudAnswer::json_object() const {
    auto j = json();
    // A body of plain "null" or "[]" passes json() but is refused here.
    if (!j || !j->is_object()) return std::nullopt;
    return j;
}

std::string CloudAnswer::body_head(size_t n) const { return mask_secrets(util::utf8_prefix(body, n)); }

CloudAnswer call(const CloudCall& c) {
    CloudAnswer out;
    // Declared outside the try so that the handler below can still mask it in the exception's
    // text.
    std::string token;
    try {
        // A token that is set but empty is not replaced by the stored one; with auth on, the call
        // then ends as not configured.
        token = c.token ? *c.token : stored_token();
        std::string base;
        switch (c.base) {
            case Base::effective: base = effective_endpoint(); break;
            case Base::stored: base = stored_endpoint(); break;
            case Base::given: base = without_trailing_slash(c.base_url); break;
            case Base::absolute: break;
        }
        if (c.base != Base::absolute && base.empty()) {
            out.error = "cloud endpoint not configured";
            return out;
        }
        if (c.auth && token.empty()) {
            out.error = "cloud token not configured";
            return out;
        }
        // Base and path are joined as they are, and the base has lost its trailing "/", so the
        // path must bring its own leading one.
        std::string url = c.base == Base::absolute ? c.path : base + c.path;
        out.url = url.substr(0, url.find('?'));
        // A path may already carry a query: "/a?x=1" with y=2 becomes "/a?x=1&y=2".
        std::string sep = url.find('?') == std::string::npos ? "?" : "&";
        for (const auto& [k, v] : c.query) {
            url += sep + url_encode(k) + "=" + url_encode(v);
            sep = "&";
        }

        net::HttpRequest rq;
        rq.method = c.method;
        rq.url = url;
        rq.options.timeout = c.timeout;
        // Connecting gets at most 10 seconds of the limit: a timeout of 8 s allows 8, one of 30 s
        // allows 10.
        rq.options.connect_timeout = std::min<std::chrono::milliseconds>(c.timeout, std::chrono::seconds(10));
        // A cloud answer is never a redirect the client should follow with its token.
        rq.options.follow_redirects = false;
        rq.options.max_response_bytes = 32u * 1024 * 1024;
        if (c.auth) rq.options.headers.emplace_back("Authorization", "Bearer " + token);
        if (c.version_header) rq.options.headers.emplace_back(VERSION_HEADER, shell::VERSION);
        for (const auto& h : c.extra_headers) rq.options.headers.push_back(h);
        if (c.json) {
            // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would
            // throw and the call would never be sent.
            rq.body = c.json->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            rq.options.headers.emplace_back("Content-Type", "application/json");
        } else if (c.raw_body) {
            rq.body = *c.raw_body;
            if (!c.content_type.empty()) rq.options.headers.emplace_back("Content-Type", c.content_type);
        } else if (c.upload_file) {
            rq.upload_file = c.upload_file;
            if (!c.content_type.empty()) rq.options.headers.emplace_back("Content-Type", c.content_type);
        } else if (!c.parts.empty()) {
            rq.parts = c.parts;
        }

        net::HttpResponse r = net::perform(rq);
        if (!r.error.empty() || r.status == 0) {
            out.error = mask_secrets(r.error.empty() ? "no answer from the cloud" : r.error, token);
            out.status = 0;
            return out;
        }
        // Any HTTP status counts as an answer, 404 and 500 included; error stays empty, so callers
        // must check the status themselves.
        out.status = r.status;
        out.body = std::move(r.body);
    } catch (const std::exception& e) {
        out.status = 0;
        out.error = mask_secrets(e.what(), token);
    } catch (...) {
        out.status = 0;
        out.error = "cloud call failed";
    }
    return out;
}

CloudAnswer get(const std::string& path, std::chrono::milliseconds timeout, bool version_header, Base base) {
    CloudCall c;
    c.method = "GET";
    c.path = path;
    c.base = base;
    c.timeout = timeout;
    c.version_header = version_header;
    return call(c);
}

CloudAnswer post_json(const std::string& path, const nlohmann::ordered_json& body, std::chrono::milliseconds timeout,
                      bool version_header, Base base) {
    CloudCall c;
    c.method = "POST";
    c.path = path;
    c.base = base;
    c.json = body;
    c.timeout = timeout;
    c.version_header = version_header;
    return call(c);
}

}  // namespace tarnwicket::cloud
