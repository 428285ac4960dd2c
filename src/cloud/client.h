#pragma once
// The one way the client talks to its cloud service. Every cloud call of the system is a CloudCall
// handed to call(): it picks the base address (the effective endpoint, the stored one, or a base of
// the caller's own such as a pairing endpoint), adds the bearer token and the version header where
// the call asks for them, applies the call's time limit, never goes through a proxy and never throws.
//
// The token is a credential: it appears in no log line, no answer and no error text. Every text this
// module hands back (network errors, bodies quoted in logs) has the token masked.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

namespace tarnwicket::cloud {

inline constexpr const char* VERSION_HEADER = "X-Tarnwicket-Client-Version";

// The endpoint used by the background calls: TARNWICKET_CLOUD_ENDPOINT, else the stored
// cloud_endpoint (a local one falls back to the production endpoint), else the production endpoint.
// Empty only when resolving fails.
std::string effective_endpoint();
// The stored cloud_endpoint with surrounding blanks and trailing "/" removed; empty when none.
std::string stored_endpoint();
// The stored cloud_token; empty when none.
std::string stored_token();

// Which base address a call is sent to.
enum class Base {
    effective,  // effective_endpoint()
    stored,     // stored_endpoint()
    given,      // CloudCall::base (pairing's own endpoint)
    absolute,   // CloudCall::path is a whole address (a presigned upload URL)
};

struct CloudCall {
    std::string method = "GET";
    std::string path;  // "/api/client/me"; the whole address for Base::absolute
    Base base = Base::effective;
    std::string base_url;  // for Base::given; trailing "/" removed
    std::vector<std::pair<std::string, std::string>> query;  // appended url-encoded, in this order
    // Body: JSON (Content-Type: application/json), else raw bytes with their type, else a file's
    // bytes, else multipart parts. At most one of them.
    std::optional<nlohmann::ordered_json> json;
    std::optional<std::string> raw_body;
    std::string content_type;
    std::optional<std::filesystem::path> upload_file;
    std::vector<net::MultipartPart> parts;
    bool auth = true;             // Authorization: Bearer <token>
    bool version_header = false;  // X-Tarnwicket-Client-Version: <client version>
    // Unset: the stored token, read at the time of the call.
    std::optional<std::string> token;
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    net::Headers extra_headers;
};

struct CloudAnswer {
    long status = 0;     // 0 when no answer arrived
    std::string body;
    std::string error;   // why no answer arrived (network, time-out, no endpoint); token masked
    std::string url;     // where the call went (no query, no credentials)

    // An HTTP answer arrived (any status).
    bool answered() const { return status != 0 && error.empty(); }
    bool is(long code) const { return answered() && status == code; }
    bool auth_refused() const { return answered() && (status == 401 || status == 403); }
    // The body as JSON, nothing when it is not JSON.
    std::optional<nlohmann::json> json() const;
    // The body as a JSON object, nothing when it is not one.
    std::optional<nlohmann::json> json_object() const;
    // The first n characters of the body, token masked (for log lines).
    std::string body_head(size_t n) const;
};

// Sends the call. Never throws: a missing endpoint or token where one is needed, and every network
// failure, come back with status 0 and `error` set.
CloudAnswer call(const CloudCall& c);

// The text with every occurrence of the stored token (and of `extra_secret`, when given) replaced by
// "***". Used on every text that may have passed through a request.
std::string mask_secrets(std::string text, const std::string& extra_secret = {});

// Percent-encoded byte by byte; unreserved characters stay as they are (query values, path segments).
std::string url_encode(const std::string& s);

// Convenience shapes of call().
CloudAnswer get(const std::string& path, std::chrono::milliseconds timeout, bool version_header = false,
                Base base = Base::effective);
CloudAnswer post_json(const std::string& path, const nlohmann::ordered_json& body, std::chrono::milliseconds timeout,
                      bool version_header = false, Base base = Base::effective);

}  // namespace tarnwicket::cloud
