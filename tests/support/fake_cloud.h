#pragma once
// A stand-in for the product's cloud service: an HTTP server on 127.0.0.1 (port chosen at run time)
// that plays every call the client makes, with plausible answers kept in memory, injectable faults
// (a status, a hang past the caller's time limit, a connection closed mid-answer, a 200 that is not
// JSON) and a record of every request it received.
//
// Reach it from a client through TARNWICKET_CLOUD_ENDPOINT=endpoint() (or the host map's
// cloud.production role). Calls that need authentication answer 401 unless they carry
// "Authorization: Bearer <token()>".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace tarnwicket::testing {

struct CloudRequest {
    std::string route;   // the call's name, as in the route constants below ("POST /api/client/heartbeat")
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::map<std::string, std::string> form;      // multipart fields and files: name -> content
    std::map<std::string, std::string> filenames;  // multipart files: name -> file name
    std::chrono::steady_clock::time_point at;

    std::string header(const std::string& name) const;  // "" when absent
    std::string param(const std::string& name) const;   // "" when absent
    nlohmann::json json() const;                        // null when the body is not JSON
};

// What a faulty route does instead of answering normally.
struct CloudFault {
    enum class Kind { Status, Hang, Close, NotJson };
    Kind kind = Kind::Status;
    int status = 500;
    std::string body = "{\"detail\":\"injected failure\"}";
    std::chrono::milliseconds hang{std::chrono::seconds(120)};
    int times = -1;  // how many requests it applies to; -1 until healed

    static CloudFault http(int status, std::string body = "{\"detail\":\"injected failure\"}");
    static CloudFault hang_for(std::chrono::milliseconds d);
    static CloudFault close();     // sends headers for a body, then closes without it
    static CloudFault not_json();  // 200 with an HTML body
    CloudFault& only(int n) {
        times = n;
        return *this;
    }
};

// The routes, named as the client's calls.
namespace cloud_route {
inline constexpr const char* HEALTH = "GET /api/health";
inline constexpr const char* ME = "GET /api/client/me";
inline constexpr const char* CREDITS = "GET /api/client/credits";
inline constexpr const char* HEARTBEAT = "POST /api/client/heartbeat";
inline constexpr const char* REPORT = "POST /api/client/report-content";
inline constexpr const char* SUBSCRIPTIONS = "GET /api/client/subscriptions";
inline constexpr const char* SUB_ADD = "POST /api/subscriptions";
inline constexpr const char* SUB_DELETE = "DELETE /api/subscriptions/{id}";
inline constexpr const char* READ_SINCE = "GET /api/client/articles/read-since";
inline constexpr const char* MARK_READ = "POST /api/client/articles/mark-read";
inline constexpr const char* CLAIM = "POST /api/client/fetch-tasks/claim";
inline constexpr const char* COMPLETE = "POST /api/client/fetch-tasks/{id}/complete";
inline constexpr const char* RELEASE = "POST /api/client/fetch-tasks/{id}/release";
inline constexpr const char* PAIR_INIT = "POST /api/auth/device-link/init";
inline constexpr const char* PAIR_POLL = "GET /api/auth/device-link/poll";
inline constexpr const char* PRESIGN = "POST /api/v1/audio/presign";
inline constexpr const char* UPLOAD = "PUT /upload/{id}";
inline constexpr const char* INGEST_OSS = "POST /api/v1/audio/ingest-oss";
inline constexpr const char* INGEST = "POST /api/v1/audio/ingest";
inline constexpr const char* RESULT = "GET /api/v1/audio/result";
inline constexpr const char* TRANSCRIPT_CHECK = "POST /api/client/transcript-check";
inline constexpr const char* CONTRIBUTE = "POST /api/v1/audio/contribute-verify";
}  // namespace cloud_route

class FakeCloud {
public:
    using Handler = std::function<void(const CloudRequest&, httplib::Response&)>;

    FakeCloud();
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The token the authenticated calls expect.
    std::string token() const;
    void set_token(const std::string& t);

    // --- Faults and overrides (by route name) ---
    void fail(const std::string& route, CloudFault f);
    void heal(const std::string& route);
    void heal_all();
    // Ends every hang now (the hung connections close without an answer).
    void release_hangs();
    // Replaces the built-in behaviour of a route (authentication is still checked first when the
    // route needs it); an empty handler restores it.
    void on(const std::string& route, Handler h);

    // --- What it received ---
    std::vector<CloudRequest> requests() const;
    std::vector<CloudRequest> requests_to(const std::string& route) const;
    size_t count(const std::string& route) const;
    void clear_requests();
    // Waits until `route` has received at least n requests; false when the time ran out.
    bool wait_for(const std::string& route, size_t n, std::chrono::milliseconds limit) const;

    // --- Answers of the plain calls ---
    void set_me(nlohmann::json me);                 // GET /api/client/me
    nlohmann::json me() const;
    void set_credits(nlohmann::json credits);       // GET /api/client/credits
    void set_heartbeat_answer(nlohmann::json a);    // POST /api/client/heartbeat

    // --- Reported items (report-content) ---
    // Every item ever accepted, keyed "platform/account_id/external_id", latest payload.
    std::map<std::string, nlohmann::json> reported() const;
    // A batch containing any of these external ids is refused whole with 422.
    void reject_external_ids(std::set<std::string> ids);
    // When on, items whose (platform, account_id) is not among the subscriptions are accepted but
    // listed in unsubscribed_external_ids.
    void require_subscription(bool on);

    // --- Subscriptions ---
    // Returns the subscription_id.
    std::string add_subscription(const std::string& platform, const std::string& account_id, const std::string& name = "");
    void remove_subscription(const std::string& subscription_id);
    nlohmann::json subscriptions() const;  // [{subscription_id, platform, account_id, name}, ...]

    // --- Read marks (read-since) ---
    void add_read_mark(nlohmann::json mark);  // {platform, account_id, external_id, read_at}

    // --- Fetch-task coordinator ---
    struct Task {
        long long task_id = 0;
        std::string platform;
        std::string account_id;
        bool due = true;
        long long fencing_token = 0;  // of the current lease; 0 when none
        bool leased = false;
    };
    struct Completion {
        long long task_id = 0;
        long long fencing_token = 0;
        bool accepted = false;  // false: answered 409 (stale token)
        nlohmann::json body;
    };
    long long add_task(const std::string& platform, const std::string& account_id);
    // The lease of a task lapses and another client takes it over: the task gets a new fencing token.
    void take_over(long long task_id);
    void set_claim_reason(const std::string& reason);  // reason given with an empty claim answer
    std::vector<Task> tasks() const;
    std::vector<Completion> completions() const;
    std::vector<std::pair<long long, long long>> releases() const;  // (task_id, fencing_token)

    // --- Device pairing ---
    // The answer the next polls of `code` get: "pending", "expired", "confirmed" (with the token,
    // or without one when token is empty).
    void set_pair_answer(const std::string& code, const std::string& status, const std::string& token = "");
    std::string last_pair_code() const;

    // --- Audio ---
    std::map<std::string, std::string> uploads() const;  // upload key -> bytes received

private:
    struct Route;
    void dispatch(const std::string& method, const httplib::Request& req, httplib::Response& res);
    void answer_builtin(const std::string& route, const CloudRequest& rq, const std::smatch& m, httplib::Response& res);
    static void reply(httplib::Response& res, int status, const nlohmann::json& body);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    long long hang_release_ = 0;
    std::string token_ = "fake-cloud-token-0123456789";
    std::map<std::string, CloudFault> faults_;
    std::map<std::string, Handler> overrides_;
    std::vector<CloudRequest> seen_;

    nlohmann::json me_;
    nlohmann::json credits_;
    nlohmann::json heartbeat_answer_;
    std::map<std::string, nlohmann::json> reported_;
    std::set<std::string> reject_ids_;
    bool require_subscription_ = false;
    std::vector<nlohmann::json> subs_;
    long long next_sub_id_ = 1;
    std::vector<nlohmann::json> read_marks_;
    std::vector<Task> tasks_;
    long long next_task_id_ = 1;
    long long next_fencing_ = 100;
    std::string claim_reason_ = "no_due_tasks";
    std::vector<Completion> completions_;
    std::vector<std::pair<long long, long long>> releases_;
    std::map<std::string, std::pair<std::string, std::string>> pair_answers_;
    std::string last_pair_code_;
    int next_pair_ = 1;
    std::map<std::string, std::string> uploads_;
};

}  // namespace tarnwicket::testing
