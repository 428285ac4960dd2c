/*
 * Matches a request to a handler, gives the handler typed access to path, query and body, and
 * turns what it returns or throws into the HTTP answer. Router::add() turns a pattern into two
 * forms: mount() hands the regex to the HTTP server, while dispatch() compares path segments
 * itself, and both end in respond(). A handler reads path and query values through Request, which
 * throws at the first bad one, and body fields through BodyReader, which gathers issues until
 * done() throws them together.
 */
#include "api/router.h"

#include <regex>

#include "shell/logging.h"
#include "store/db.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::api {

namespace {

// The logger is fetched on the first call and kept for later ones.
shell::Logger log() {
    static auto l = shell::get_logger("app.api");
    return l;
}

const char* const DISK_FULL_DETAIL = "disk full: the change was not saved";

ValidationIssue int_parsing(json loc, const std::string& input) {
    return {std::move(loc), "Input should be a valid integer, unable to parse string as an integer", "int_parsing", input};
}

// Both limits are inclusive and at most one issue is added: with ge 1 and le 100, the values 1 and
// 100 pass, 0 breaks the lower limit and 101 the upper. The input comes separately from v so that
// the answer echoes what the client sent, such as the text "101" from a query.
void check_bounds(std::vector<ValidationIssue>& out, const json& loc, long long v, const Bounds& b, const json& input) {
    if (b.ge && v < *b.ge)
        out.push_back({loc, "Input should be greater than or equal to " + std::to_string(*b.ge), "greater_than_equal", input});
    else if (b.le && v > *b.le)
        out.push_back({loc, "Input should be less than or equal to " + std::to_string(*b.le), "less_than_equal", input});
}

// An error answer repeats what it refused only up to a size: a large input comes back cut short, as text.
constexpr size_t MAX_ECHOED_INPUT = 1024;

json bounded_input(const json& input) {
    // Numbers, booleans and null are short by nature, so they go back with their JSON type.
    if (input.is_primitive() && !input.is_string()) return input;
    if (input.is_string() && input.get_ref<const std::string&>().size() <= MAX_ECHOED_INPUT) return input;
    // The size of an array or object is known only once it is dumped. Without the replace handler,
    // dump() would throw on invalid UTF-8 while an error answer is being built.
    std::string text = input.is_string() ? input.get<std::string>() : input.dump(-1, ' ', false, json::error_handler_t::replace);
    // An array or object that fits goes back as itself, not as its dumped text.
    if (text.size() <= MAX_ECHOED_INPUT) return input;
    return util::utf8_prefix(text, MAX_ECHOED_INPUT) + "...";
}

}  // namespace

// The ordered JSON type keeps the keys of each issue in the order they are set here.
ojson ValidationError::detail() const {
    ojson arr = ojson::array();
    for (const auto& i : issues_) {
        ojson e;
        e["type"] = i.type;
        e["loc"] = i.loc;
        e["msg"] = i.msg;
        e["input"] = bounded_input(i.input);
        arr.push_back(std::move(e));
    }
    return arr;
}

// Only a reference to the body is kept, so the body must outlive the reader. A body that is not an
// object gets this single issue; the field readers then return nullopt without adding a "missing"
// issue per field.
BodyReader::BodyReader(const json& body) : body_(body) {
    if (!body_.is_object())
        issues_.push_back({json::array({"body"}), "Input should be a valid dictionary or object to extract fields from",
                           "model_attributes_type", body_});
}

// An empty result means either an absent optional field or a recorded issue, and only done() tells
// the two apart. Lengths count UTF-8 characters, not bytes.
std::optional<std::string> BodyReader::str(const std::string& field, bool required, std::optional<size_t> min_len,
                                           std::optional<size_t> max_len) {
    if (!body_.is_object()) return std::nullopt;
    json loc = json::array({"body", field});
    auto it = body_.find(field);
    // Null counts as absent for an optional field. For a required one it falls through to the type
    // check and is reported as a wrong type, not as missing.
    if (it == body_.end() || (it->is_null() && !required)) {
        if (required) issues_.push_back({loc, "Field required", "missing", body_});
        return std::nullopt;
    }
    if (!it->is_string()) {
        issues_.push_back({loc, "Input should be a valid string", "string_type", *it});
        return std::nullopt;
    }
    std::string v = it->get<std::string>();
    size_t n = util::utf8_length(v);
    if (min_len && n < *min_len) {
        issues_.push_back({loc,
                           "String should have at least " + std::to_string(*min_len) + " character" + (*min_len == 1 ? "" : "s"),
                           "string_too_short", v});
        return std::nullopt;
    }
    if (max_len && n > *max_len) {
        issues_.push_back({loc, "String should have at most " + std::to_string(*max_len) + " characters", "string_too_long", v});
        return std::nullopt;
    }
    return v;
}

// Takes a JSON integer, a float without a fraction (3.0 reads as 3, while 3.5 is refused) or a
// string that parse_int accepts. Absent and null fields are treated as in str().
std::optional<long long> BodyReader::integer(const std::string& field, bool required, Bounds b) {
    if (!body_.is_object()) return std::nullopt;
    json loc = json::array({"body", field});
    auto it = body_.find(field);
    if (it == body_.end() || (it->is_null() && !required)) {
        if (required) issues_.push_back({loc, "Field required", "missing", body_});
        return std::nullopt;
    }
    long long v;
    if (it->is_number_integer()) {
        v = it->get<long long>();
    } else if (it->is_number_float() && it->get<double>() == static_cast<double>(static_cast<long long>(it->get<double>()))) {
        v = static_cast<long long>(it->get<double>());
    } else if (it->is_string() && util::parse_int(it->get<std::string>())) {
        v = *util::parse_int(it->get<std::string>());
    } else {
        issues_.push_back({loc, "Input should be a valid integer", "int_type", *it});
        return std::nullopt;
    }
    // check_bounds() returns nothing, so a grown issue list is the sign that the value was out of
    // range.
    size_t before = issues_.size();
    check_bounds(issues_, loc, v, b, *it);
    if (issues_.size() != before) return std::nullopt;
    return v;
}

// Besides true and false, takes the integers 0 and 1 and the words below in upper or lower case.
// Unlike query_bool(), it does not trim and does not know the one-letter forms, so " true" and "t"
// are refused.
std::optional<bool> BodyReader::boolean(const std::string& field, bool required) {
    if (!body_.is_object()) return std::nullopt;
    json loc = json::array({"body", field});
    auto it = body_.find(field);
    if (it == body_.end() || (it->is_null() && !required)) {
        if (required) issues_.push_back({loc, "Field required", "missing", body_});
        return std::nullopt;
    }
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() && (it->get<long long>() == 0 || it->get<long long>() == 1)) return it->get<long long>() == 1;
    if (it->is_string()) {
        std::string s = util::to_lower(it->get<std::string>());
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off") return false;
    }
    issues_.push_back({loc, "Input should be a valid boolean", "bool_type", *it});
    return std::nullopt;
}

// str() reports a missing field or a wrong type; only a string outside the choices is reported
// here. The comparison is exact, including case.
std::optional<std::string> BodyReader::literal(const std::string& field, bool required,
                                               const std::vector<std::string>& choices) {
    auto v = str(field, required);
    if (!v) return std::nullopt;
    for (const auto& c : choices)
        if (c == *v) return v;
    std::string expected;
    for (size_t i = 0; i < choices.size(); ++i) {
        // The last choice is joined with "or", the earlier ones with commas: a, b, c gives 'a',
        // 'b' or 'c'.
        if (i) expected += (i + 1 == choices.size()) ? " or " : ", ";
        expected += "'" + choices[i] + "'";
    }
    issues_.push_back({json::array({"body", field}), "Input should be " + expected, "literal_error", *v});
    return std::nullopt;
}

// Call it after the last field is read and before the values are used, since a failed field looks
// like an absent one until then.
void BodyReader::done() const {
    if (!issues_.empty()) throw ValidationError(issues_);
}

std::string Request::path_str(const std::string& name) const {
    auto it = path_.find(name);
    return it == path_.end() ? std::string{} : it->second;
}

long long Request::path_int(const std::string& name) const {
    std::string v = path_str(name);
    auto n = util::parse_int(v);
    // The trim comparison refuses a segment with blanks around the number, such as "7 ", whatever
    // parse_int makes of it.
    if (!n || util::trim(v) != v) throw ValidationError({int_parsing(json::array({"path", name}), v)});
    return *n;
}

// A parameter that is present but empty, as in "?limit=", gives an empty string, not nullopt.
std::optional<std::string> Request::query(const std::string& name) const {
    if (!raw_.has_param(name.c_str())) return std::nullopt;
    return raw_.get_param_value(name.c_str());
}

// The default is returned as it stands; the bounds apply only to a value the client sent.
long long Request::query_int(const std::string& name, long long def, Bounds b) const {
    auto v = query_opt_int(name, b);
    return v ? *v : def;
}

std::optional<long long> Request::query_opt_int(const std::string& name, Bounds b) const {
    auto q = query(name);
    if (!q) return std::nullopt;
    json loc = json::array({"query", name});
    auto n = util::parse_int(*q);
    if (!n) throw ValidationError({int_parsing(loc, *q)});
    std::vector<ValidationIssue> issues;
    check_bounds(issues, loc, *n, b, *q);
    if (!issues.empty()) throw ValidationError(issues);
    return n;
}

bool Request::query_bool(const std::string& name, bool def) const {
    auto q = query(name);
    if (!q) return def;
    std::string s = util::to_lower(util::trim(*q));
    if (s == "true" || s == "1" || s == "yes" || s == "on" || s == "t" || s == "y") return true;
    if (s == "false" || s == "0" || s == "no" || s == "off" || s == "f" || s == "n") return false;
    throw ValidationError({{json::array({"query", name}), "Input should be a valid boolean, unable to interpret input",
                            "bool_parsing", *q}});
}

// The parsed body is cached, so later calls return the same object and ignore their own
// empty_default. Nothing here insists on an object: an array or a number is returned too, and
// BodyReader is what reports it.
const json& Request::body(std::optional<json> empty_default) const {
    if (body_) return *body_;
    const std::string& raw = raw_.body;
    // A body of blanks counts as empty. This comes before the Content-Type check, so a request
    // without a body is not refused for its type.
    if (util::trim(raw).empty()) {
        if (empty_default) {
            body_ = *empty_default;
            return *body_;
        }
        throw ValidationError({{json::array({"body"}), "Field required", "missing", nullptr}});
    }
    // A missing Content-Type is accepted, as are types such as application/problem+json.
    std::string ct = util::to_lower(raw_.get_header_value("Content-Type"));
    if (!ct.empty() && ct.find("application/json") == std::string::npos && ct.find("+json") == std::string::npos)
        throw HttpError(415, "Content-Type must be application/json");
    // Checked ahead of parsing so that bad encoding gets a message of its own.
    if (!util::is_valid_utf8(raw))
        throw ValidationError({{json::array({"body"}), "JSON decode error: invalid UTF-8", "json_invalid", nullptr}});
    try {
        body_ = json::parse(raw);
    } catch (const json::parse_error& e) {
        // The location carries the byte position at which the parser gave up.
        throw ValidationError({{json::array({"body", static_cast<long long>(e.byte)}), "JSON decode error", "json_invalid",
                                json::object()}});
    }
    return *body_;
}

// Builds the regex for mount() and the segment list for dispatch(). A parameter has to fill a
// whole segment for the two to agree, because dispatch() treats a segment that starts with a brace
// as a wildcard from end to end. Each opening brace needs its closing one.
void Router::add(const std::string& method, const std::string& pattern, Handler h) {
    Route r{method, pattern, "", {}, {}, std::move(h)};
    std::string rx;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            size_t close = pattern.find('}', i);
            r.names.push_back(pattern.substr(i + 1, close - i - 1));
            rx += "([^/]+)";
            i = close + 1;
        } else {
            char c = pattern[i++];
            // Literal characters with a meaning in a regex are escaped, so the dot in
            // "/feeds/timeline.xml" matches only a dot.
            if (std::string(".^$|()[]*+?\\").find(c) != std::string::npos) rx += '\\';
            rx += c;
        }
    }
    r.regex = rx;
    // Starts after the leading slash: "/api/accounts/{account_id}" becomes "api", "accounts",
    // "{}".
    for (size_t i = 1; i <= pattern.size();) {
        size_t slash = pattern.find('/', i);
        if (slash == std::string::npos) slash = pattern.size();
        std::string seg = pattern.substr(i, slash - i);
        r.segments.push_back(!seg.empty() && seg.front() == '{' ? "{}" : seg);
        i = slash + 1;
    }
    routes_.push_back(std::move(r));
}

// Routes are tried in the order they were added and the first match wins. True means a route ran,
// even if its answer is an error; on false the response is untouched.
bool Router::dispatch(const httplib::Request& req, httplib::Response& res) const {
    const std::string& method = req.method == "HEAD" ? std::string("GET") : req.method;
    const std::string& path = req.path;
    if (path.empty() || path.front() != '/') return false;
    std::vector<std::string_view> segs;
    // Split in the same way as the pattern in add(). The <= keeps the empty segment after a
    // trailing slash, so "/a/" has two segments and does not match "/a". The views point into
    // req.path, which outlives them.
    for (size_t i = 1; i <= path.size();) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        segs.emplace_back(path.data() + i, slash - i);
        i = slash + 1;
    }
    for (const auto& r : routes_) {
        if (r.method != method || r.segments.size() != segs.size()) continue;
        bool match = true;
        // A parameter needs at least one character, as the regex form also demands.
        for (size_t i = 0; i < segs.size() && match; ++i)
            match = r.segments[i] == "{}" ? !segs[i].empty() : r.segments[i] == segs[i];
        if (!match) continue;
        std::map<std::string, std::string> params;
        size_t n = 0;
        for (size_t i = 0; i < segs.size(); ++i)
            if (r.segments[i] == "{}" && n < r.names.size()) params[r.names[n++]] = std::string(segs[i]);
        respond(res, [&] {
            Request rq(req, std::move(params));
            return r.handler(rq);
        });
        return true;
    }
    return false;
}

// Counts open brackets outside strings and stops at the first one too many: with a max_depth of 1,
// "[[1]]" is refused at its second bracket, while "[1,[" inside quotes counts for nothing. It does
// not check that the text is valid JSON.
bool json_nesting_exceeds(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// Each handler holds its own copy of the route, so routes added after this call are not served by
// the server.
void Router::mount(httplib::Server& server) const {
    for (const auto& r : routes_) {
        // The server's threads answer under the state bound to the thread that mounted the routes.
        httplib::Server::Handler handler = util::carry_context([r](const httplib::Request& req, httplib::Response& res) {
            std::map<std::string, std::string> params;
            // Match 0 is the whole path, so parameter i is found in match i + 1.
            for (size_t i = 0; i < r.names.size() && i + 1 < req.matches.size(); ++i) params[r.names[i]] = req.matches[i + 1];
            respond(res, [&] {
                Request rq(req, std::move(params));
                return r.handler(rq);
            });
        });
        if (r.method == "GET") server.Get(r.regex, handler);
        else if (r.method == "POST") server.Post(r.regex, handler);
        else if (r.method == "PUT") server.Put(r.regex, handler);
        else if (r.method == "DELETE") server.Delete(r.regex, handler);
        else if (r.method == "PATCH") server.Patch(r.regex, handler);
    }
}

// Invalid UTF-8 is replaced instead of making dump() throw. That matters most for the error
// answers, which respond() writes inside its catch blocks, where a new exception would escape.
std::string dump_json(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

void write_json(httplib::Response& res, int status, const ojson& body) {
    res.status = status;
    res.set_content(dump_json(body), "application/json");
}

// The handlers for specific errors must stay ahead of the one for std::exception, which would
// otherwise take ValidationError and HttpError and answer 500. Anything not derived from
// std::exception passes through to the caller.
void respond(httplib::Response& res, const std::function<Response()>& fn) {
    try {
        Response r = fn();
        // When text is set it is sent and the JSON body is ignored.
        if (r.text) {
            res.status = r.status;
            res.set_content(std::move(*r.text), r.content_type);
        } else {
            write_json(res, r.status, r.body);
        }
    } catch (const ValidationError& e) {
        write_json(res, 422, ojson{{"detail", e.detail()}});
    } catch (const HttpError& e) {
        write_json(res, e.status(), ojson{{"detail", e.detail()}});
    } catch (const InvalidValue& e) {
        write_json(res, 400, ojson{{"detail", e.what()}});
    } catch (const NotFound& e) {
        write_json(res, 404, ojson{{"detail", e.what()}});
    } catch (const DiskFull& e) {
        log()->error("write refused, the disk is full: {}", e.what());
        write_json(res, 507, ojson{{"detail", DISK_FULL_DETAIL}});
    } catch (const store::DbError& e) {
        // SQLite keeps the primary code in the low byte of an extended one: 266 (a read error)
        // masks to 10, the general I/O error, and so ends as a 500. Only a full disk gets the 507.
        if ((e.code() & 0xff) != SQLITE_FULL) {
            log()->error("unhandled error in API handler: {}", e.what());
            write_json(res, 500, ojson{{"detail", "Internal Server Error"}});
            return;
        }
        log()->error("write refused, the disk is full: {}", e.what());
        write_json(res, 507, ojson{{"detail", DISK_FULL_DETAIL}});
    } catch (const std::exception& e) {
        // The details go to the log only; the client gets a fixed text.
        log()->error("unhandled error in API handler: {}", e.what());
        write_json(res, 500, ojson{{"detail", "Internal Server Error"}});
    }
}

}  // namespace tarnwicket::api
