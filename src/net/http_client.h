#pragma once
// The client's one plain HTTP(S) client, on libcurl. Every call is independent (its own handle), safe
// from any thread, and never goes through a proxy, whatever the environment says.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnwicket::net {

using Headers = std::vector<std::pair<std::string, std::string>>;  // sent in this order

struct RequestOptions {
    Headers headers;
    bool follow_redirects = true;
    long max_redirects = 10;
    // The whole transfer, connection included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A larger answer ends the transfer with an error instead of filling the memory.
    size_t max_response_bytes = 256u * 1024 * 1024;
};

// One part of a multipart/form-data body: either in-memory data or a file read while sending.
struct MultipartPart {
    std::string name;
    std::string data;
    std::optional<std::filesystem::path> file;
    std::string filename;      // for file parts; defaults to the file's own name
    std::string content_type;  // empty: curl's default
};

struct HttpResponse {
    long status = 0;        // 0 when no answer arrived
    std::string body;
    Headers headers;        // of the final answer after redirects, names as the server wrote them
    std::string final_url;  // where the last redirect led (the request's address without redirects)
    std::string error;      // transfer failure (network, time-out, size limit); empty when an answer arrived

    bool transport_ok() const { return error.empty() && status != 0; }
    bool ok() const { return transport_ok() && status >= 200 && status < 300; }
    // First header of that name, compared without regard to case.
    std::optional<std::string> header(const std::string& name) const;
    // The body parsed as JSON; throws nlohmann's parse_error when it is not JSON.
    nlohmann::json json() const;
};

// A request in full. `method` is any verb; HEAD sends no body and reads none.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::optional<std::filesystem::path> upload_file;  // PUT/POST the file's bytes as the body
    std::vector<MultipartPart> parts;                  // multipart/form-data body when not empty
    RequestOptions options;
};

// Runs the request. Never throws for network faults: they come back in `error`.
HttpResponse perform(const HttpRequest& request);

HttpResponse get(const std::string& url, const RequestOptions& options = {});
HttpResponse head(const std::string& url, const RequestOptions& options = {});
HttpResponse del(const std::string& url, const RequestOptions& options = {});
// Raw body with its content type.
HttpResponse post(const std::string& url, const std::string& body, const std::string& content_type,
                  const RequestOptions& options = {});
// JSON body, `Content-Type: application/json`.
HttpResponse post_json(const std::string& url, const nlohmann::json& body, const RequestOptions& options = {});
HttpResponse post_json(const std::string& url, const nlohmann::ordered_json& body, const RequestOptions& options = {});
HttpResponse put_file(const std::string& url, const std::filesystem::path& file, const std::string& content_type,
                      const RequestOptions& options = {});
HttpResponse post_multipart(const std::string& url, const std::vector<MultipartPart>& parts,
                            const RequestOptions& options = {});

}  // namespace tarnwicket::net
