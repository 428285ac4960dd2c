#pragma once
// The API's routing and validation layer: typed path and query values, JSON bodies checked field by
// field, and the one place where error kinds become HTTP statuses.
#include <functional>
#include <httplib.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwicket::api {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct ValidationIssue {
    json loc;  // e.g. ["query", "limit"]
    std::string msg;
    std::string type;
    json input;
};

// Input that fails its record: answered 422 with `detail` as the list of issues.
class ValidationError : public std::exception {
public:
    explicit ValidationError(std::vector<ValidationIssue> issues) : issues_(std::move(issues)) {}
    const std::vector<ValidationIssue>& issues() const { return issues_; }
    const char* what() const noexcept override { return "validation error"; }
    ojson detail() const;

private:
    std::vector<ValidationIssue> issues_;
};

// An answer with a status of its own and a JSON detail (403, 409, 413 ...).
class HttpError : public std::exception {
public:
    HttpError(int status, std::string detail) : status_(status), detail_(std::move(detail)) {}
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    int status_;
    std::string detail_;
};

struct Bounds {
    std::optional<long long> ge;
    std::optional<long long> le;
};

// Reads the fields of one JSON object, collecting every issue before failing once.
class BodyReader {
public:
    explicit BodyReader(const json& body);
    std::optional<std::string> str(const std::string& field, bool required, std::optional<size_t> min_len = {},
                                   std::optional<size_t> max_len = {});
    std::optional<long long> integer(const std::string& field, bool required, Bounds b = {});
    std::optional<bool> boolean(const std::string& field, bool required);
    // A text that must be one of `choices`.
    std::optional<std::string> literal(const std::string& field, bool required, const std::vector<std::string>& choices);
    bool has(const std::string& field) const { return body_.is_object() && body_.contains(field); }
    const json& raw() const { return body_; }
    // Throws ValidationError when any field failed.
    void done() const;

private:
    const json& body_;
    std::vector<ValidationIssue> issues_;
};

class Request {
public:
    Request(const httplib::Request& raw, std::map<std::string, std::string> path_params)
        : raw_(raw), path_(std::move(path_params)) {}
    const httplib::Request& raw() const { return raw_; }
    std::string path_str(const std::string& name) const;
    long long path_int(const std::string& name) const;  // 422 when not a whole number
    std::optional<std::string> query(const std::string& name) const;
    long long query_int(const std::string& name, long long def, Bounds b = {}) const;
    std::optional<long long> query_opt_int(const std::string& name, Bounds b = {}) const;
    bool query_bool(const std::string& name, bool def) const;
    // The body as a JSON object; an empty body reads as `empty_default` when given, else 422.
    const json& body(std::optional<json> empty_default = std::nullopt) const;

private:
    const httplib::Request& raw_;
    std::map<std::string, std::string> path_;
    mutable std::optional<json> body_;
};

struct Response {
    int status = 200;
    ojson body;
    // An answer that is not JSON (feeds, subscription lists): sent as it stands with this type.
    std::optional<std::string> text;
    std::string content_type;
};

using Handler = std::function<Response(Request&)>;

class Router {
public:
    // Patterns use {name} for one path segment, e.g. "/api/accounts/{account_id}".
    void get(const std::string& pattern, Handler h) { add("GET", pattern, std::move(h)); }
    void post(const std::string& pattern, Handler h) { add("POST", pattern, std::move(h)); }
    void put(const std::string& pattern, Handler h) { add("PUT", pattern, std::move(h)); }
    void del(const std::string& pattern, Handler h) { add("DELETE", pattern, std::move(h)); }
    void add(const std::string& method, const std::string& pattern, Handler h);
    // Registers every route on the server; they answer under the state bound to the calling thread.
    void mount(httplib::Server& server) const;
    // Runs the route that matches the request's method and path (HEAD runs the GET route); false when
    // none does.
    bool dispatch(const httplib::Request& req, httplib::Response& res) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::string regex;
        std::vector<std::string> names;
        std::vector<std::string> segments;  // "{}" stands for one path segment
        Handler handler;
    };
    std::vector<Route> routes_;
};

// Runs a handler and turns its outcome into the HTTP answer (the one place statuses are chosen).
void respond(httplib::Response& res, const std::function<Response()>& fn);
void write_json(httplib::Response& res, int status, const ojson& body);
// True when JSON text opens more than `max_depth` arrays and objects inside each other. Cheap, and
// safe on any input, so it runs before a body is parsed.
bool json_nesting_exceeds(std::string_view text, int max_depth);
constexpr int MAX_JSON_DEPTH = 64;
std::string dump_json(const ojson& j);

// Plain {"ok": true} style answers.
inline Response ok(ojson body) { return Response{200, std::move(body), std::nullopt, {}}; }
inline Response ok_text(std::string text, std::string content_type) {
    return Response{200, nullptr, std::move(text), std::move(content_type)};
}

}  // namespace tarnwicket::api
