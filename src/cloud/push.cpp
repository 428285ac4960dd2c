/*
 * Moves stored items to the cloud, using the items table itself as the queue: a row whose
 * cloud_pushed_at is null is still to be sent. push_pending_to_cloud reads the oldest such rows,
 * builds their payloads, sends them as one request through push_items and marks the rows that are
 * done; the kind of a failure decides between backing off, sending rows singly and leaving them
 * for a later run. Rows are marked only after the answer, so an interrupted run repeats items
 * instead of losing them. The back-off time, the cached preferences and the instant-push throttle
 * live in the current link state and are shared between runs.
 */
#include "cloud/push.h"

#include <cctype>
#include <ctime>
#include <mutex>
#include <set>

#include "cloud/client.h"
#include "cloud/clock.h"
#include "cloud/health.h"
#include "cloud/link_state.h"
#include "shell/logging.h"
#include "store/db.h"
#include "store/subscriptions.h"
#include "util/text.h"

namespace tarnwicket::cloud {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.cloud_push");
    return l;
}

constexpr auto PREFS_TIMEOUT = std::chrono::seconds(5);

LinkState::Push& state() { return current_link_state().push; }

// --- time conversion --------------------------------------------------------------------------------

bool take_digits(const std::string& s, size_t& pos, size_t n, int& out) {
    // Exactly n digits are needed, so "7" fails where two are asked for. pos and out change only
    // on success.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// For example 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly; iso_to_unix tests the month before it calls
// this.
int days_in_month(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// --- rows -------------------------------------------------------------------------------------------

const char* ROW_COLUMNS =
    "SELECT i.id, i.platform_item_id, i.title, i.url, i.cover_url, i.duration_sec, i.published_at, i.fetched_at, "
    "i.transcript_text, i.transcript_segments, i.transcript_source, i.cloud_pushed_at, "
    "a.platform, a.platform_uid, c.name AS creator_name "
    "FROM items i JOIN accounts a ON a.id = i.account_id LEFT JOIN creators c ON c.id = a.creator_id ";

// Columns are read by name, so these names must match ROW_COLUMNS, including the alias
// creator_name. The creator comes from a left join and may be null; the account comes from an
// inner join, so its two fields are read as plain text.
PushRow read_row(const store::Statement& s) {
    PushRow r;
    r.id = s.get_int("id");
    r.platform_item_id = s.get_text("platform_item_id");
    r.title = s.get_opt_text("title");
    r.url = s.get_opt_text("url");
    r.cover_url = s.get_opt_text("cover_url");
    r.duration_sec = s.get_opt_int("duration_sec");
    r.published_at = s.get_opt_text("published_at");
    r.fetched_at = s.get_opt_text("fetched_at");
    r.transcript_text = s.get_opt_text("transcript_text");
    r.transcript_segments = s.get_opt_text("transcript_segments");
    r.transcript_source = s.get_opt_text("transcript_source");
    r.cloud_pushed_at = s.get_opt_text("cloud_pushed_at");
    r.platform = s.get_text("platform");
    r.platform_uid = s.get_text("platform_uid");
    r.creator_name = s.get_opt_text("creator_name");
    return r;
}

// Status 0 means that no HTTP answer exists. push_pending_to_cloud and isolate branch on the kind
// strings, so a renamed kind must be changed there as well.
ordered_json failure(const char* kind, long status) {
    ordered_json j;
    j["ok"] = false;
    j["kind"] = kind;
    j["status"] = status;
    return j;
}

ordered_json run_result(long long pushed) {
    ordered_json j;
    j["pushed"] = pushed;
    j["cloud_response"] = nullptr;
    return j;
}

// The user's push preferences (client-me on the effective endpoint), remembered for 300 s; only a 200
// answer is remembered.
std::optional<json> push_preferences() {
    // Taken before the request, so the 300 s count from when the answer was asked for. The lock is
    // free during the request; two threads may both ask, and the later one to finish fills the
    // cache.
    double now = now_seconds();
    {
        std::lock_guard lk(state().prefs_mu);
        if (state().prefs && now - state().prefs_at < PREFS_TTL_SEC) return state().prefs;
    }
    CloudAnswer a = get("/api/client/me", PREFS_TIMEOUT);
    if (!a.is(200)) return std::nullopt;
    auto j = a.json_object();
    if (!j) return std::nullopt;
    j->erase("new_token");
    std::lock_guard lk(state().prefs_mu);
    state().prefs = j;
    state().prefs_at = now;
    return j;
}

// Used for the log line after a push: a count that is missing or of another type reads as 0
// instead of throwing once the rows are marked. Fractions are cut, so 2.9 gives 2.
long long number_in(const ordered_json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    return 0;
}

std::string ids_text(const std::vector<int64_t>& ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

void start_back_off(const std::string& why) {
    // An end time is stored, not a flag, so the back-off runs out by itself: a refusal at second
    // 1000 holds pushes until 2800. A further refusal starts the full span again.
    state().backoff_until = now_seconds() + AUTH_BACKOFF_SEC;
    log()->warn("cloud push auth failed ({}) → 退避 {}s，等重新绑定客户端", why, static_cast<long long>(AUTH_BACKOFF_SEC));
}

// A batch refused with a 4xx: each row alone, so one malformed item cannot block the queue.
ordered_json isolate(const std::vector<PushRow>& rows, const std::vector<ordered_json>& payloads, long status) {
    // rows[i] and payloads[i] must describe the same item. With three rows of which the second is
    // malformed, the first and third are accepted and the result is pushed 2, poison_skipped 1.
    log()->warn("cloud push batch rejected ({}) → 逐条隔离重发 {} 条", status, rows.size());
    long long accepted = 0;
    std::vector<int64_t> poison;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<ordered_json> one{payloads[i]};
        ordered_json r = push_items(one);
        if (r.value("ok", false)) {
            mark_items_pushed({rows[i].id});
            ++accepted;
            continue;
        }
        // network, bad_body and server_error match no branch below: the row stays unmarked for a
        // later run and the loop goes on to the next one.
        std::string kind = r.value("kind", "");
        if (kind == "client_error") {
            // Marked although the cloud refused it. The queue is read oldest first, so an unmarked
            // bad row would come back in run after run.
            mark_items_pushed({rows[i].id});
            poison.push_back(rows[i].id);
        } else if (kind == "auth") {
            // The remaining rows would meet the same refusal, so they stay queued; rows already
            // handled keep their mark.
            start_back_off(std::to_string(r.value("status", 0L)));
            break;
        }
    }
    if (!poison.empty())
        log()->warn("cloud push: {} 条 payload 被 SaaS 拒（终态跳过，避免堵队列）: ids={}", poison.size(), ids_text(poison));
    ordered_json out = run_result(accepted);
    out["poison_skipped"] = poison.size();
    return out;
}

}  // namespace

// One cursor p walks the text, and the result is the written time taken as UTC minus the offset.
// "1970-01-02T08:00+08:00" gives 86400 + 28800 - 28800 = 86400. The epoch itself also gives 0, so
// callers cannot tell it from unreadable text.
long long iso_to_unix(const std::string& raw) {
    std::string s = util::trim(raw);
    if (s.empty()) return 0;
    // With "Z" rewritten as an offset, the code below needs just one way to read a zone. A "Z"
    // straight after a bare date is still refused, because a zone is read only after a time.
    if (s.back() == 'Z' || s.back() == 'z') s = s.substr(0, s.size() - 1) + "+00:00";
    size_t p = 0;
    int y, mo, d, h = 0, mi = 0, sec = 0;
    // Each length test stands before the s[p++] it protects, and the chain stops at the first
    // failure. y, mo and d have no initial value and are read only once all three were filled.
    if (!take_digits(s, p, 4, y) || p >= s.size() || s[p++] != '-' || !take_digits(s, p, 2, mo) || p >= s.size() ||
        s[p++] != '-' || !take_digits(s, p, 2, d))
        return 0;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return 0;
    long long offset = 0;
    if (p < s.size()) {
        if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return 0;
        ++p;
        if (!take_digits(s, p, 2, h)) return 0;
        // Minutes and seconds are optional, so "T08" means 08:00. The colon is required, though:
        // in "T0830" the "3" is taken for the offset sign and refused.
        if (p < s.size() && s[p] == ':') {
            ++p;
            if (!take_digits(s, p, 2, mi)) return 0;
            if (p < s.size() && s[p] == ':') {
                ++p;
                if (!take_digits(s, p, 2, sec)) return 0;
                if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                    // The fraction needs at least one digit but is then dropped, so 5.9 s counts
                    // as 5.
                    ++p;
                    size_t start = p;
                    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
                    if (p == start) return 0;
                }
            }
        }
        if (h > 23 || mi > 59 || sec > 59) return 0;
        if (p < s.size()) {
            char sign = s[p++];
            if (sign != '+' && sign != '-') return 0;
            int oh = 0, om = 0, os = 0;
            if (!take_digits(s, p, 2, oh)) return 0;
            // The colons in an offset are optional: "+08", "+0800" and "+08:00" give the same
            // 28800 s. Text left over after the offset makes the whole value unreadable.
            if (p < s.size() && s[p] == ':') ++p;
            if (p < s.size() && !take_digits(s, p, 2, om)) return 0;
            if (p < s.size() && s[p] == ':') ++p;
            if (p < s.size() && !take_digits(s, p, 2, os)) return 0;
            if (p != s.size() || oh > 23 || om > 59 || os > 59) return 0;
            offset = (sign == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL + os);
        }
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC; mktime would apply the machine's own time zone. A positive
    // offset means the local clock is ahead, hence the subtraction.
    return static_cast<long long>(timegm(&tm)) - offset;
}

ordered_json row_to_push_payload(const PushRow& r) {
    std::string text = r.transcript_text.value_or("");
    // At most one of the two text fields is filled. "subtitle" in any letter case goes to
    // subtitle_text; a source starting with "asr", an unknown one or none goes to transcript_text.
    // The choice matters because push_items can blank transcript_text only.
    std::string source = util::to_lower(r.transcript_source.value_or(""));
    bool is_subtitle = source == "subtitle";
    bool is_asr = source.rfind("asr", 0) == 0;
    std::string subtitle_text = is_subtitle ? text : "";
    std::string transcript_text = is_asr ? text : (!is_subtitle && !text.empty() ? text : "");
    std::string creator = r.creator_name.value_or("");

    ordered_json j;
    j["platform"] = r.platform;
    // The platform's own ids are sent, not the local row ids. The cloud names unsubscribed items
    // by external_id, and push_pending_to_cloud matches those names against platform_item_id.
    j["account_id"] = r.platform_uid;
    j["external_id"] = r.platform_item_id;
    j["title"] = r.title.value_or("");
    j["url"] = r.url.value_or("");
    j["cover"] = r.cover_url.value_or("");
    j["duration_sec"] = r.duration_sec.value_or(0);
    j["author_name"] = creator;
    j["summary"] = "";
    j["subtitle_text"] = subtitle_text;
    j["transcript_text"] = transcript_text;
    j["transcript_source"] = source;
    j["published_at"] = iso_to_unix(r.published_at.value_or(""));
    j["creator_name"] = creator;
    j["creator_avatar"] = "";
    return j;
}

std::vector<PushRow> list_pending_push_items(int limit) {
    return store::read([&](store::Connection& c) {
        std::vector<PushRow> out;
        auto s = c.prepare(std::string(ROW_COLUMNS) +
                           "WHERE i.cloud_pushed_at IS NULL ORDER BY i.published_at ASC, i.id ASC LIMIT ?");
        // SQLite takes a negative LIMIT as no limit, so it is clamped to 0 here. Its ascending
        // order puts rows without published_at first, and the id settles ties.
        s.bind(1, static_cast<int64_t>(std::max(0, limit)));
        while (s.step()) out.push_back(read_row(s));
        return out;
    });
}

int mark_items_pushed(const std::vector<int64_t>& ids) {
    if (ids.empty()) return 0;
    return store::transact([&](store::Connection& c) {
        int n = 0;
        auto s = c.prepare("UPDATE items SET cloud_pushed_at = datetime('now') WHERE id = ?");
        for (int64_t id : ids) {
            s.bind(1, id);
            // An UPDATE yields no rows; stepping until false runs it to completion. The reset
            // below readies the statement for the next id.
            while (s.step()) {
            }
            // An id that no longer exists adds 0, so the total can be smaller than the list.
            n += c.changes();
            s.reset();
        }
        return n;
    });
}

ordered_json push_items(std::vector<ordered_json>& items, int timeout_seconds) {
    // An empty batch succeeds before the configuration is looked at, so it never yields no_config.
    if (items.empty()) {
        ordered_json j;
        j["ok"] = true;
        j["created"] = 0;
        j["updated"] = 0;
        j["skipped"] = 0;
        return j;
    }
    if (effective_endpoint().empty() || stored_token().empty()) {
        log()->info("cloud_endpoint / cloud_token not configured; skipping items push");
        return failure("no_config", 0);
    }

    if (auto prefs = push_preferences()) {
        auto it = prefs->find("transcript_share_enabled");
        if (it != prefs->end() && it->is_boolean() && !it->get<bool>()) {
            int stripped = 0;
            // Changes the caller's own payloads, so when isolate sends them again they are already
            // blanked.
            for (auto& p : items) {
                auto t = p.find("transcript_text");
                if (t != p.end() && t->is_string() && !t->get<std::string>().empty()) {
                    *t = "";
                    ++stripped;
                }
            }
            if (stripped > 0) log()->info("transcript_share OFF — stripped transcript_text from {} items", stripped);
        }
    }

    CloudCall c;
    c.method = "POST";
    c.path = "/api/client/report-content";
    c.json = ordered_json{{"items", items}};
    c.version_header = true;
    c.timeout = std::chrono::seconds(timeout_seconds);
    CloudAnswer a = call(c);
    if (!a.answered()) {
        log()->warn("items push network error: {}", a.error);
        return failure("network", 0);
    }
    if (a.status == 200) {
        auto j = a.json_object();
        if (!j) {
            log()->warn("items push: 200 but body not JSON: {}", a.body_head(200));
            // The cloud may or may not have stored the batch. push_pending_to_cloud treats this as
            // transient, so the rows are sent again.
            return failure("bad_body", 200);
        }
        // json and ordered_json are different types, and the trip through text converts one into
        // the other. Setting ok afterwards overrides an "ok" in the cloud's answer.
        ordered_json out = ordered_json::parse(j->dump());
        out["ok"] = true;
        return out;
    }
    // Must come before the general 4xx test: as client_error, a refused token would send the batch
    // into isolation, where refused rows are marked as done.
    if (a.auth_refused()) {
        log()->warn("items push: auth/forbidden ({}) — 需重新绑定客户端", a.status);
        record_fail("推送 HTTP " + std::to_string(a.status), true);
        return failure("auth", a.status);
    }
    if (a.status >= 400 && a.status < 500) {
        log()->warn("items push HTTP {}: {}", a.status, a.body_head(400));
        return failure("client_error", a.status);
    }
    log()->warn("items push HTTP {}: {}", a.status, a.body_head(200));
    return failure("server_error", a.status);
}

ordered_json push_pending_to_cloud(int batch_size) {
    // Tested first, so a run during the back-off touches neither the queue nor the network.
    if (state().backoff_until.load() > now_seconds()) {
        ordered_json j = run_result(0);
        j["backoff"] = true;
        return j;
    }
    auto rows = list_pending_push_items(batch_size);
    if (rows.empty()) {
        ordered_json j = run_result(0);
        j["skipped_no_config"] = false;
        return j;
    }
    std::vector<ordered_json> payloads;
    payloads.reserve(rows.size());
    for (const auto& r : rows) payloads.push_back(row_to_push_payload(r));
    ordered_json result = push_items(payloads);

    if (result.value("ok", false)) {
        std::vector<int64_t> mark;
        auto un = result.find("unsubscribed_external_ids");
        if (un != result.end() && un->is_array() && !un->empty()) {
            // With rows A, B and C and the answer ["B"], A and C are marked and pushed is 2, while
            // B stays queued until its subscription reaches the cloud. Ids that are not strings
            // are compared by their JSON text, so 123 matches "123".
            std::set<std::string> skip;
            for (const auto& e : *un)
                if (e.is_string()) skip.insert(e.get<std::string>());
                else skip.insert(e.dump());
            for (const auto& r : rows)
                if (!skip.count(r.platform_item_id)) mark.push_back(r.id);
            log()->info("cloud push: {} items 未订阅被跳过(订阅未同步到云端)，不标记留待重推", rows.size() - mark.size());
        } else {
            for (const auto& r : rows) mark.push_back(r.id);
        }
        int marked = mark_items_pushed(mark);
        log()->info("cloud push: {} items sent, server created={} updated={} skipped={} (marked={})", rows.size(),
                    number_in(result, "created"), number_in(result, "updated"), number_in(result, "skipped"), marked);
        ordered_json j;
        j["pushed"] = marked;
        j["cloud_response"] = result;
        j["skipped_no_config"] = false;
        return j;
    }

    std::string kind = result.value("kind", "");
    long status = result.value("status", 0L);
    if (kind == "no_config") {
        ordered_json j = run_result(0);
        j["skipped_no_config"] = true;
        return j;
    }
    if (kind == "auth") {
        start_back_off(std::to_string(status));
        ordered_json j = run_result(0);
        j["auth_error"] = true;
        return j;
    }
    if (kind == "client_error") return isolate(rows, payloads, status);
    // What remains is network, bad_body and server_error. Nothing is marked and no back-off
    // starts, so the next run takes the same rows again.
    ordered_json j = run_result(0);
    j["transient"] = true;
    return j;
}

std::vector<ordered_json> recent_items_for_account_push(int64_t account_id, int limit) {
    return store::read([&](store::Connection& c) {
        std::vector<ordered_json> out;
        // Descending order makes the limit keep the newest items; SQLite then puts rows without
        // published_at last. cloud_pushed_at is neither tested nor changed.
        auto s = c.prepare(std::string(ROW_COLUMNS) + "WHERE i.account_id = ? ORDER BY i.published_at DESC, i.id DESC LIMIT ?");
        s.bind(1, account_id);
        s.bind(2, static_cast<int64_t>(std::max(0, limit)));
        while (s.step()) out.push_back(row_to_push_payload(read_row(s)));
        return out;
    });
}

std::optional<LocalAccount> find_account(const std::string& platform, const std::string& platform_uid) {
    auto row = store::find_account(platform, platform_uid);
    if (!row) return std::nullopt;
    return LocalAccount{row->id, row->creator_id, row->platform, row->platform_uid, row->display_name, row->enabled};
}

void trigger_instant_push() {
    {
        // Test and stamp share one lock, so two fetches ending together start one thread. After a
        // start at second 100, a call at 105 is dropped and one at 110 runs. The stamp is set
        // before the thread exists, so a failed start uses up the gap too.
        std::lock_guard lk(state().instant_mu);
        double now = now_seconds();
        if (state().last_instant > 0 && now - state().last_instant < INSTANT_PUSH_MIN_GAP) return;
        state().last_instant = now;
    }
    try {
        current_link_state().start_thread("instant-push", [] {
            // This handler runs on the new thread, where the outer one cannot catch; the outer one
            // covers only the failure to start it.
            try {
                ordered_json r = push_pending_to_cloud(INSTANT_PUSH_BATCH);
                log()->info("instant push after fetch: {}", r.dump());
            } catch (const std::exception& e) {
                log()->warn("instant push failed: {}", e.what());
            }
        });
    } catch (const std::exception& e) {
        log()->warn("instant push failed: {}", e.what());
    }
}

// Can be a time already past, because the value is not reset when the back-off runs out; compare
// it with the clock.
double push_backoff_until() { return state().backoff_until.load(); }

}  // namespace tarnwicket::cloud
