/*
 * Runs an HTTP server on loopback inside the test process and lets a test script what its client
 * sees. Catch-all handlers pass GET, POST, PUT and DELETE calls to dispatch(), which names the
 * route, records the request and then gives the first answer that applies: a 404, an injected
 * fault, a 401, the test's own handler or answer_builtin(). The test's thread and the server's
 * pool threads share the state under mu_, and cv_ wakes both tests waiting for a request and hung
 * handlers. Getters return copies, so a test reads a snapshot.
 */
#include "support/fake_cloud.h"

#include <algorithm>
#include <regex>
#include <stdexcept>

namespace tarnwicket::testing {

using nlohmann::json;
using nlohmann::ordered_json;

// The name is folded to lower case because dispatch() stores header names that way. An absent
// header and an empty one look the same to the caller.
std::string CloudRequest::header(const std::string& name) const {
    std::string low;
    for (char c : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = headers.find(low);
    return it == headers.end() ? std::string() : it->second;
}

// Unlike header names, query names are matched with their case as sent.
std::string CloudRequest::param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// The member's name hides the json alias in here, hence the qualified type. An empty body does not
// parse either, so it also gives null.
json CloudRequest::json() const {
    try {
        return nlohmann::json::parse(body);
    } catch (...) {
        return nullptr;
    }
}

// times keeps its default of -1, so the fault lasts until healed unless the caller chains only(n),
// as in http(503).only(2).
CloudFault CloudFault::http(int status, std::string body) {
    CloudFault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

CloudFault CloudFault::hang_for(std::chrono::milliseconds d) {
    CloudFault f;
    f.kind = Kind::Hang;
    f.hang = d;
    return f;
}

CloudFault CloudFault::close() {
    CloudFault f;
    f.kind = Kind::Close;
    return f;
}

CloudFault CloudFault::not_json() {
    CloudFault f;
    f.kind = Kind::NotJson;
    return f;
}

struct FakeCloud::Route {
    const char* name;
    const char* method;
    std::regex path;
    bool auth;
};

namespace {

// Built once, on first use. The "{id}" in a route name is only a label; the expression beside it
// does the matching, and its group 1 carries the id. "/api/client/fetch-tasks/7/complete" matches
// COMPLETE with group 1 = "7". The task routes take digits only, so std::stoll in answer_builtin()
// always finds a number to parse.
const std::vector<std::pair<std::string, std::string>>& route_patterns() {
    // (route name, path expression); the method is the name's first word.
    static const std::vector<std::pair<std::string, std::string>> r = {
        {cloud_route::HEALTH, "/api/health"},
        {cloud_route::ME, "/api/client/me"},
        {cloud_route::CREDITS, "/api/client/credits"},
        {cloud_route::HEARTBEAT, "/api/client/heartbeat"},
        {cloud_route::REPORT, "/api/client/report-content"},
        {cloud_route::SUBSCRIPTIONS, "/api/client/subscriptions"},
        {cloud_route::SUB_ADD, "/api/subscriptions"},
        {cloud_route::SUB_DELETE, "/api/subscriptions/([^/]+)"},
        {cloud_route::READ_SINCE, "/api/client/articles/read-since"},
        {cloud_route::MARK_READ, "/api/client/articles/mark-read"},
        {cloud_route::CLAIM, "/api/client/fetch-tasks/claim"},
        {cloud_route::COMPLETE, "/api/client/fetch-tasks/([0-9]+)/complete"},
        {cloud_route::RELEASE, "/api/client/fetch-tasks/([0-9]+)/release"},
        {cloud_route::PAIR_INIT, "/api/auth/device-link/init"},
        {cloud_route::PAIR_POLL, "/api/auth/device-link/poll"},
        {cloud_route::PRESIGN, "/api/v1/audio/presign"},
        {cloud_route::UPLOAD, "/upload/([^/]+)"},
        {cloud_route::INGEST_OSS, "/api/v1/audio/ingest-oss"},
        {cloud_route::INGEST, "/api/v1/audio/ingest"},
        {cloud_route::RESULT, "/api/v1/audio/result"},
        {cloud_route::TRANSCRIPT_CHECK, "/api/client/transcript-check"},
        {cloud_route::CONTRIBUTE, "/api/v1/audio/contribute-verify"},
    };
    return r;
}

// Calls that carry no token: the health probe, the device link and the presigned upload.
bool needs_auth(const std::string& route) {
    // Exemptions are listed by name, so a newly added route demands the token by default.
    return route != cloud_route::HEALTH && route != cloud_route::PAIR_INIT && route != cloud_route::PAIR_POLL &&
           route != cloud_route::UPLOAD;
}

// Key of reported_. Missing fields count as empty strings, so an item without any of the three
// gets the key "//".
std::string item_key(const json& item) {
    return item.value("platform", "") + "/" + item.value("account_id", "") + "/" + item.value("external_id", "");
}

json recognition_answer() {
    return json{{"transcript_text", "fake cloud transcript"},
                {"transcript_segments", json::array({{{"start", 0.0}, {"end", 1.5}, {"text", "fake cloud transcript"}}})},
                {"language", "zh"},
                {"source", "asr_pack"},
                {"audio_seconds", 1.5},
                {"cost_fen", 1},
                {"balance_after_fen", 999},
                {"dedup_hit", false}};
}

}  // namespace

FakeCloud::FakeCloud() {
    me_ = json{{"email", "user@example.com"},
               {"plan", "pro"},
               {"effective_plan", "pro"},
               {"max_sources", 100},
               {"refresh_interval", 0},
               {"transcript_share_enabled", true},
               {"warnings", json::array()}};
    credits_ = json{{"balance_cny", 12.5}, {"total_contributed_cny", 3.0}, {"total_redeemed_cny", 1.0}, {"rate_per_min", 0.045}};
    heartbeat_answer_ = json{{"ok", true}};

    // Hung handlers hold a thread each; keep enough for the client's other calls meanwhile.
    server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The method is captured as a bare pointer, so bind() must be given string literals or
    // something else that outlives the server.
    auto bind = [this](const char* method) {
        return [this, method](const httplib::Request& req, httplib::Response& res) { dispatch(method, req, res); };
    };
    // The patterns match any path so that unknown addresses reach dispatch() too and are recorded
    // before their 404.
    server_.Get(".*", bind("GET"));
    server_.Post(".*", bind("POST"));
    server_.Put(".*", bind("PUT"));
    server_.Delete(".*", bind("DELETE"));
    // Binding happens before the thread starts, so port_ is final by the time another thread can
    // read it and endpoint() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake cloud cannot bind a loopback port");
    // listen_after_bind() blocks until stop(), so it needs a thread of its own.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Waiting here means a constructed object already serves requests, and the destructor's stop()
    // meets a server that is running.
    while (!server_.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake cloud did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The order matters. Hung handlers must see stopping_ and leave first, since the server's thread
// finishes only after its pool has, and join() would otherwise last as long as the longest hang.
FakeCloud::~FakeCloud() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeCloud::token() const {
    std::lock_guard lk(mu_);
    return token_;
}

// dispatch() copies the token when it records a request, so a request already past that point is
// still checked against the old one.
void FakeCloud::set_token(const std::string& t) {
    std::lock_guard lk(mu_);
    token_ = t;
}

// Replaces any fault already set on the route, along with what was left of its count.
void FakeCloud::fail(const std::string& route, CloudFault f) {
    std::lock_guard lk(mu_);
    faults_[route] = std::move(f);
}

void FakeCloud::heal(const std::string& route) {
    std::lock_guard lk(mu_);
    faults_.erase(route);
}

void FakeCloud::heal_all() {
    std::lock_guard lk(mu_);
    faults_.clear();
}

// Raises a generation number rather than setting a flag: hangs in progress see it change and end,
// while a later hang starts from the new value and needs no reset.
void FakeCloud::release_hangs() {
    {
        std::lock_guard lk(mu_);
        ++hang_release_;
    }
    cv_.notify_all();
}

void FakeCloud::on(const std::string& route, Handler h) {
    std::lock_guard lk(mu_);
    if (h) overrides_[route] = std::move(h);
    else overrides_.erase(route);
}

std::vector<CloudRequest> FakeCloud::requests() const {
    std::lock_guard lk(mu_);
    return seen_;
}

// Returned in order of arrival. Requests that matched no route are stored under an empty name, so
// requests_to("") lists them.
std::vector<CloudRequest> FakeCloud::requests_to(const std::string& route) const {
    std::lock_guard lk(mu_);
    std::vector<CloudRequest> out;
    for (const auto& r : seen_)
        if (r.route == route) out.push_back(r);
    return out;
}

// requests_to() takes mu_, which is not recursive, so this must not be called with the lock held.
size_t FakeCloud::count(const std::string& route) const { return requests_to(route).size(); }

void FakeCloud::clear_requests() {
    std::lock_guard lk(mu_);
    seen_.clear();
}

// Requests received before the call count as well, unless clear_requests() dropped them. A request
// is recorded before it is answered, so true does not mean that its reply was sent or that its
// effect, such as a new entry in reported(), is visible yet.
bool FakeCloud::wait_for(const std::string& route, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
        return static_cast<size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                 [&](const CloudRequest& r) { return r.route == route; })) >= n;
    });
}

void FakeCloud::set_me(json me) {
    std::lock_guard lk(mu_);
    me_ = std::move(me);
}

json FakeCloud::me() const {
    std::lock_guard lk(mu_);
    return me_;
}

void FakeCloud::set_credits(json c) {
    std::lock_guard lk(mu_);
    credits_ = std::move(c);
}

void FakeCloud::set_heartbeat_answer(json a) {
    std::lock_guard lk(mu_);
    heartbeat_answer_ = std::move(a);
}

std::map<std::string, json> FakeCloud::reported() const {
    std::lock_guard lk(mu_);
    return reported_;
}

// Replaces the whole set, so an empty one accepts all ids again.
void FakeCloud::reject_external_ids(std::set<std::string> ids) {
    std::lock_guard lk(mu_);
    reject_ids_ = std::move(ids);
}

void FakeCloud::require_subscription(bool on) {
    std::lock_guard lk(mu_);
    require_subscription_ = on;
}

// Does not look for duplicates, whereas the SUB_ADD route answers them with 409. Both draw on one
// counter, so ids stay distinct and are not reused after a removal.
std::string FakeCloud::add_subscription(const std::string& platform, const std::string& account_id, const std::string& name) {
    std::lock_guard lk(mu_);
    std::string id = "sub-" + std::to_string(next_sub_id_++);
    subs_.push_back(json{{"subscription_id", id}, {"platform", platform}, {"account_id", account_id}, {"name", name}});
    return id;
}

// An unknown id changes nothing.
void FakeCloud::remove_subscription(const std::string& subscription_id) {
    std::lock_guard lk(mu_);
    subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                               [&](const json& s) { return s.value("subscription_id", "") == subscription_id; }),
                subs_.end());
}

json FakeCloud::subscriptions() const {
    std::lock_guard lk(mu_);
    return json(subs_);
}

// The mark is stored as given; filtering and sorting happen when READ_SINCE is answered.
void FakeCloud::add_read_mark(json mark) {
    std::lock_guard lk(mu_);
    read_marks_.push_back(std::move(mark));
}

// A new task is due and unleased, so the next claims can hand it out.
long long FakeCloud::add_task(const std::string& platform, const std::string& account_id) {
    std::lock_guard lk(mu_);
    Task t;
    t.task_id = next_task_id_++;
    t.platform = platform;
    t.account_id = account_id;
    tasks_.push_back(t);
    return t.task_id;
}

// The new token is what shuts out the earlier holder. If a claim handed out 101 and this sets 102,
// completing or releasing with 101 gets 409. The task also stops being due, so no claim returns
// it; a test can read the new token from tasks(). Unknown ids are ignored.
void FakeCloud::take_over(long long task_id) {
    std::lock_guard lk(mu_);
    for (auto& t : tasks_)
        if (t.task_id == task_id) {
            t.leased = true;
            t.due = false;
            t.fencing_token = ++next_fencing_;
        }
}

void FakeCloud::set_claim_reason(const std::string& reason) {
    std::lock_guard lk(mu_);
    claim_reason_ = reason;
}

std::vector<FakeCloud::Task> FakeCloud::tasks() const {
    std::lock_guard lk(mu_);
    return tasks_;
}

std::vector<FakeCloud::Completion> FakeCloud::completions() const {
    std::lock_guard lk(mu_);
    return completions_;
}

// Holds accepted releases only, while completions() also lists the refused ones.
std::vector<std::pair<long long, long long>> FakeCloud::releases() const {
    std::lock_guard lk(mu_);
    return releases_;
}

// May be called before the code exists: codes run PAIR-1, PAIR-2 and so on, and PAIR_INIT keeps an
// answer that is already there.
void FakeCloud::set_pair_answer(const std::string& code, const std::string& status, const std::string& token) {
    std::lock_guard lk(mu_);
    pair_answers_[code] = {status, token};
}

std::string FakeCloud::last_pair_code() const {
    std::lock_guard lk(mu_);
    return last_pair_code_;
}

std::map<std::string, std::string> FakeCloud::uploads() const {
    std::lock_guard lk(mu_);
    return uploads_;
}

// Touches no shared state, so it can be called with or without mu_ held.
void FakeCloud::reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Runs on a pool thread, several at a time. Faults are applied before the token check, so a faulty
// route misbehaves even for a caller without a valid token.
void FakeCloud::dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res) {
    std::string route;
    // Holds iterators into req.path, which outlives the call; a match against a temporary string
    // would dangle by the time answer_builtin() reads the id.
    std::smatch match;
    for (const auto& [name, pattern] : route_patterns()) {
        // Compares the method and the space after it, so "GET" is tested against the first four
        // characters of the name.
        if (name.compare(0, method.size() + 1, method + " ") != 0) continue;
        std::regex re("^" + pattern + "$");
        if (std::regex_match(req.path, match, re)) {
            route = name;
            break;
        }
    }

    CloudRequest rq;
    rq.route = route;
    rq.method = method;
    rq.path = req.path;
    for (const auto& [k, v] : req.params) rq.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
        std::string low;
        for (char c : k) low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rq.headers.emplace(low, v);
    }
    rq.body = req.body;
    // Multipart parts arrive here by name. Plain fields have no file name and get no entry in
    // filenames; when a name repeats, the last part wins.
    for (const auto& [name, file] : req.files) {
        rq.form[name] = file.content;
        if (!file.filename.empty()) rq.filenames[name] = file.filename;
    }
    rq.at = std::chrono::steady_clock::now();

    std::optional<CloudFault> fault;
    Handler override_handler;
    std::string expected_token;
    {
        // Recording the request and picking its fault, handler and token happen under one lock, so
        // they all belong to the same moment. The lock is dropped before anything is answered,
        // which lets other requests proceed.
        std::lock_guard lk(mu_);
        seen_.push_back(rq);
        if (auto it = faults_.find(route); it != faults_.end()) {
            // Copied before the countdown, because erasing the entry invalidates the iterator.
            // With times = 2 the first request leaves 1, the second reaches 0 and removes the
            // fault, and the third is answered normally. Counts of zero or below are not counted
            // down and stay until healed.
            fault = it->second;
            if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
        }
        if (auto it = overrides_.find(route); it != overrides_.end()) override_handler = it->second;
        expected_token = token_;
    }
    // Wakes wait_for(); hung handlers wake as well, find their condition still false and go on
    // waiting.
    cv_.notify_all();

    if (route.empty()) {
        reply(res, 404, json{{"detail", "Not Found"}});
        return;
    }
    if (fault) {
        switch (fault->kind) {
            case CloudFault::Kind::Status:
                res.status = fault->status;
                res.set_content(fault->body, "application/json");
                return;
            case CloudFault::Kind::NotJson:
                res.status = 200;
                res.set_content("<html><body>maintenance</body></html>", "text/html");
                return;
            case CloudFault::Kind::Close:
                // Headers promise a body that never comes: the server drops the connection.
                res.status = 200;
                res.set_content_provider(
                    64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            case CloudFault::Kind::Hang: {
                {
                    std::unique_lock lk(mu_);
                    long long gen = hang_release_;
                    // The wait gives up mu_ while it sleeps, so other requests are still served.
                    // It ends when the time is up, at shutdown, or when release_hangs() moves the
                    // number on from the value read just above.
                    cv_.wait_for(lk, fault->hang, [&] { return stopping_ || hang_release_ != gen; });
                }
                // Whoever waited has given up by now; the connection ends without an answer.
                res.status = 200;
                res.set_content_provider(
                    64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
                return;
            }
        }
    }
    // The comparison is exact, including the case of "Bearer". A missing header reads as an empty
    // string and so fails.
    if (needs_auth(route) && rq.header("Authorization") != "Bearer " + expected_token) {
        reply(res, 401, json{{"detail", "invalid token"}});
        return;
    }
    if (override_handler) {
        // Called without mu_, so the handler may use this object's public methods. It does not get
        // the path match and must take any id from rq.path itself.
        override_handler(rq, res);
        return;
    }
    answer_builtin(route, rq, match, res);
}

// Plays the service's normal behaviour from the stored state. It holds mu_ throughout, so each
// answer and its changes form one step; code added here must not call the public methods that
// lock.
void FakeCloud::answer_builtin(const std::string& route, const CloudRequest& rq, const std::smatch& m,
                               httplib::Response& res) {
    using namespace cloud_route;
    std::unique_lock lk(mu_);
    // Null when the body is not JSON, hence the is_object() checks before fields are read.
    json body = rq.json();

    if (route == HEALTH) return reply(res, 200, json{{"status", "ok"}});
    if (route == ME) return reply(res, 200, me_);
    if (route == CREDITS) return reply(res, 200, credits_);
    if (route == HEARTBEAT) return reply(res, 200, heartbeat_answer_);
    if (route == MARK_READ) return reply(res, 200, json{{"ok", true}});

    if (route == REPORT) {
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
            return reply(res, 422, json{{"detail", "items must be a list"}});
        // The whole batch is checked before anything is stored, so one bad item leaves reported_
        // untouched.
        for (const auto& it : body["items"])
            if (!it.is_object() || reject_ids_.count(it.value("external_id", "")))
                return reply(res, 422, json{{"detail", "invalid item payload"}});
        int created = 0, updated = 0;
        json unsubscribed = json::array();
        for (const auto& it : body["items"]) {
            if (require_subscription_) {
                bool known = std::any_of(subs_.begin(), subs_.end(), [&](const json& s) {
                    return s.value("platform", "") == it.value("platform", "") &&
                           s.value("account_id", "") == it.value("account_id", "");
                });
                if (!known) {
                    // Such an item is listed but not stored and is in neither count; the request
                    // still gets 200.
                    unsubscribed.push_back(it.value("external_id", ""));
                    continue;
                }
            }
            // Counted against what is stored at that point, so the same new key twice in one batch
            // gives one created and one updated, and the later payload stays.
            std::string key = item_key(it);
            (reported_.count(key) ? updated : created)++;
            reported_[key] = it;
        }
        json a{{"created", created}, {"updated", updated}, {"skipped", 0}};
        if (!unsubscribed.empty()) a["unsubscribed_external_ids"] = unsubscribed;
        return reply(res, 200, a);
    }

    if (route == SUBSCRIPTIONS) {
        // Ordered JSON keeps platforms in the order they were first subscribed; plain json would
        // sort them by name. That is also why the text is set directly below instead of through
        // reply(), which takes plain json.
        ordered_json by = ordered_json::object();
        for (const auto& s : subs_) {
            std::string p = s.value("platform", "");
            if (!by.contains(p)) by[p] = ordered_json::array();
            by[p].push_back(ordered_json{{"subscription_id", s["subscription_id"]},
                                         {"account_id", s["account_id"]},
                                         {"name", s["name"]}});
        }
        res.status = 200;
        res.set_content(ordered_json{{"by_platform", by}}.dump(), "application/json");
        return;
    }
    if (route == SUB_ADD) {
        if (!body.is_object()) return reply(res, 422, json{{"detail", "body must be an object"}});
        // Only platform and account_id decide what a duplicate is; a different name still gets
        // 409.
        std::string p = body.value("platform", ""), a = body.value("account_id", "");
        for (const auto& s : subs_)
            if (s.value("platform", "") == p && s.value("account_id", "") == a)
                return reply(res, 409, json{{"detail", "subscription exists"}});
        std::string id = "sub-" + std::to_string(next_sub_id_++);
        json s{{"subscription_id", id}, {"platform", p}, {"account_id", a}, {"name", body.value("name", "")}};
        subs_.push_back(s);
        return reply(res, 201, s);
    }
    if (route == SUB_DELETE) {
        std::string id = m[1].str();
        auto it = std::find_if(subs_.begin(), subs_.end(), [&](const json& s) { return s.value("subscription_id", "") == id; });
        if (it == subs_.end()) return reply(res, 404, json{{"detail", "not found"}});
        subs_.erase(it);
        return reply(res, 200, json{{"ok", true}});
    }
    // Returns marks strictly newer than since, oldest first. With marks at 10, 30 and 20, since=10
    // and limit=1, the filter leaves 30 and 20, sorting puts 20 first, and only 20 is returned.
    if (route == READ_SINCE) {
        long long since = 0;
        size_t limit = 1000;
        try {
            if (!rq.param("since").empty()) since = std::stoll(rq.param("since"));
            if (!rq.param("limit").empty()) limit = std::stoul(rq.param("limit"));
        } catch (...) {
            return reply(res, 422, json{{"detail", "bad query"}});
        }
        std::vector<json> marks;
        // A mark without a numeric read_at cannot be compared, so it passes the filter whatever
        // since is.
        for (const auto& mk : read_marks_)
            if (!mk.contains("read_at") || !mk["read_at"].is_number() || mk["read_at"].get<long long>() > since)
                marks.push_back(mk);
        // A missing read_at sorts as 0. The stable sort keeps marks with equal times in the order
        // they were added.
        std::stable_sort(marks.begin(), marks.end(), [](const json& a, const json& b) {
            return a.value("read_at", 0LL) < b.value("read_at", 0LL);
        });
        // Cut only after sorting, so the oldest marks are the ones kept.
        if (marks.size() > limit) marks.resize(limit);
        return reply(res, 200, json(marks));
    }

    if (route == CLAIM) {
        // Hands out at most one task per call, the earliest added that is due and free. Every
        // lease gets a higher token than the one before; the first is 101.
        for (auto& t : tasks_) {
            if (!t.due || t.leased) continue;
            t.due = false;
            t.leased = true;
            t.fencing_token = ++next_fencing_;
            json task{{"task_id", t.task_id}, {"platform", t.platform}, {"account_id", t.account_id}, {"fencing_token", t.fencing_token}};
            return reply(res, 200, json{{"tasks", json::array({task})}, {"reason", ""}, {"retry_after", 0}});
        }
        return reply(res, 200, json{{"tasks", json::array()}, {"reason", claim_reason_}, {"retry_after", 30}});
    }
    if (route == COMPLETE || route == RELEASE) {
        long long id = std::stoll(m[1].str());
        auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const Task& t) { return t.task_id == id; });
        if (it == tasks_.end()) return reply(res, 404, json{{"detail", "no such task"}});
        // A missing token becomes -1, which no lease carries, so it is treated as stale.
        long long token = body.is_object() ? body.value("fencing_token", -1LL) : -1LL;
        // Both halves are needed: a finished or released task keeps its last token, and only
        // leased tells that the lease is over.
        bool current = it->leased && it->fencing_token == token;
        if (route == RELEASE) {
            if (!current) return reply(res, 409, json{{"detail", "lease lost"}});
            releases_.emplace_back(id, token);
            it->leased = false;
            // Due again, so the next claim can pick the task up under a new token.
            it->due = true;
            return reply(res, 200, json{{"ok", true}});
        }
        // Recorded before the check so that a test can also see completions that were refused.
        completions_.push_back(Completion{id, token, current, body});
        if (!current) return reply(res, 409, json{{"detail", "lease lost"}});
        // due stays false, so a completed task is not claimed again, and repeating the completion
        // gets 409.
        it->leased = false;
        int created = 0, updated = 0;
        // Items land in the same store as reported ones, but the rejected ids and the subscription
        // rule are not applied here.
        if (body.contains("items") && body["items"].is_array())
            for (const auto& item : body["items"]) {
                std::string key = item_key(item);
                (reported_.count(key) ? updated : created)++;
                reported_[key] = item;
            }
        return reply(res, 200, json{{"created", created}, {"updated", updated}});
    }

    if (route == PAIR_INIT) {
        std::string code = "PAIR-" + std::to_string(next_pair_++);
        last_pair_code_ = code;
        // Keeps an answer prepared through set_pair_answer(); otherwise the code starts as
        // pending.
        if (!pair_answers_.count(code)) pair_answers_[code] = {"pending", ""};
        return reply(res, 200, json{{"code", code}, {"pair_url", endpoint() + "/pair?code=" + code}});
    }
    if (route == PAIR_POLL) {
        // An unknown code is answered as expired with status 200. Polling does not use the answer
        // up, so repeated polls get the same one.
        auto it = pair_answers_.find(rq.param("code"));
        if (it == pair_answers_.end()) return reply(res, 200, json{{"status", "expired"}});
        json a{{"status", it->second.first}};
        if (it->second.first == "confirmed" && !it->second.second.empty()) a["token"] = it->second.second;
        return reply(res, 200, a);
    }

    if (route == PRESIGN) {
        // Numbered from the uploads stored so far: k1 while there are none, k2 once k1 has
        // arrived.
        std::string key = "k" + std::to_string(uploads_.size() + 1);
        return reply(res, 200, json{{"mode", "oss"}, {"upload_url", endpoint() + "/upload/" + key}, {"oss_key", key}});
    }
    if (route == UPLOAD) {
        // The raw bytes are kept under the key in the path, whether or not it was presigned; a
        // second upload to that key replaces the first.
        uploads_[m[1].str()] = rq.body;
        return reply(res, 200, json{{"ok", true}});
    }
    // The answer is fixed and does not depend on the audio sent or on what was uploaded.
    if (route == INGEST_OSS || route == INGEST) return reply(res, 200, recognition_answer());
    if (route == RESULT)
        return reply(res, 200, json{{"status", "not_found"}, {"transcript_text", ""}, {"transcript_segments", json::array()}});
    if (route == TRANSCRIPT_CHECK)
        return reply(res, 200, json::array({{{"has_transcript", false}, {"has_subtitle", false}, {"transcript_text", ""}}}));
    if (route == CONTRIBUTE) return reply(res, 200, json{{"status", "accepted"}});

    // Reached when a route is listed in route_patterns() but has no branch above.
    reply(res, 404, json{{"detail", "Not Found"}});
}

}  // namespace tarnwicket::testing
