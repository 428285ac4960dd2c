/*
 * Answers the HTTP requests about creators, accounts, the timeline and read marks. A handler
 * parses its path, query or body first, then works on the local store, and only then tells the
 * cloud, so a request refused while parsing touches neither and a cloud failure leaves the stored
 * change standing. Single adds and removals reach the mirror on the request's thread through
 * mirror_add and mirror_remove; bulk offers and read reports go out on detached threads that own
 * copies of their data. read_timeline_filter lies outside the unnamed namespace because the search
 * handler shares it.
 */
#include "api/subscriptions_api.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include "cloud/client.h"
#include "cloud/mirror.h"
#include "platforms/registry.h"
#include "shell/config.h"
#include "shell/hosts.h"
#include "shell/settings.h"
#include "store/subscriptions.h"
#include "platforms/url_recognition.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::api {

namespace {

// The one list of accepted platform ids, for bodies and queries alike. It is handed out by
// reference, and read_timeline_filter depends on that: it takes begin() and end() from separate
// calls, which must see the same vector.
const std::vector<std::string>& platform_choices() { return platforms::platform_ids(); }

// --- The cloud's subscription mirror, seen from this API area. -------------------------------------
// Every change the user makes here is offered to the mirror once the cloud link is configured; the
// mirror is best effort, so nothing it does or throws changes an answer.

void mirror_add(const std::string& platform, const std::string& account_id, const std::string& name) {
    if (!cloud::is_configured()) return;
    cloud::push_subscription_add(platform, account_id, name);
}

// Removes the cloud subscription whose platform and account id match (the first one, if it carries
// a subscription id).
void mirror_remove(const std::string& platform, const std::string& platform_uid) {
    if (!cloud::is_configured()) return;
    cloud::push_subscription_remove_account(platform, platform_uid);
}

}  // namespace

// Nothing to offer or no configured link returns before a thread is started. The offers are moved
// into the thread's closure, because the detached thread may still be running after the caller has
// returned.
void offer_to_cloud_mirror(std::vector<MirrorOffer> offers) {
    if (offers.empty() || !cloud::is_configured()) return;
    std::thread(util::carry_context([offers = std::move(offers)] {
        // Linux limits a thread name to 15 characters; a longer one is refused and the thread
        // keeps its old name.
        pthread_setname_np(pthread_self(), "mirror-offers");
        for (const auto& o : offers) {
            // The try sits inside the loop, so an offer that throws is noted and the ones after it
            // are still made.
            try {
                mirror_add(o.platform, o.account_id, o.name);
            } catch (...) {
                util::note_ignored_error("api/subscriptions_api: mirror_add of an imported subscription");
            }
        }
    })).detach();
}

namespace {

// Its failure record (the cloud's list cannot be had) is also what it answers while not linked.
ojson reconcile_subscriptions() { return cloud::reconcile_from_saas(); }

// --- Read report. ----------------------------------------------------------------------------------
// One short-lived thread per read mark, so the answer never waits for the cloud. It copies what it
// needs and touches nothing that outlives the request; every failure is silent (the cloud also pulls
// read state on its own schedule). The token is read before the answer: a mark made while no cloud is
// linked stays local even when a token is stored before its thread gets to run.
// The cloud takes read marks in lists; a bulk mark is sent in pieces of this many.
constexpr size_t READ_REPORT_BATCH = 200;

// Takes the ids by value, because they move on into the detached thread. Nothing escapes to the
// caller: reading the token, starting the thread and the thread's own work each have their own
// catch. An empty id list or an empty token ends it without a thread.
void report_read_to_cloud(std::vector<int64_t> item_ids) {
    if (item_ids.empty()) return;
    std::string token;
    try {
        token = shell::settings::cloud_token();
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: the cloud token for a read report");
        return;
    }
    if (token.empty()) return;
    try {
        std::thread(util::carry_context([ids = std::move(item_ids), token = std::move(token)] {
            try {
                // Sends one request per piece: 450 ids go out as 200, 200 and 50. The try encloses
                // the whole loop, so an exception in one piece also ends the pieces after it.
                for (size_t from = 0; from < ids.size(); from += READ_REPORT_BATCH) {
                    // The min keeps the last piece inside the vector: with 450 ids and from = 400
                    // it ends at 450, not at 600.
                    std::vector<int64_t> part(ids.begin() + from,
                                              ids.begin() + std::min(ids.size(), from + READ_REPORT_BATCH));
                    nlohmann::ordered_json items = nlohmann::ordered_json::array();
                    // Local item ids mean nothing to the cloud, so each is translated to platform,
                    // account and the platform's own item id. This reads the store from the
                    // reporting thread, after the mark has been made.
                    for (const auto& id : store::item_identities(part)) {
                        nlohmann::ordered_json entry;
                        entry["platform"] = id.platform;
                        entry["account_id"] = id.platform_uid;
                        entry["external_id"] = id.platform_item_id;
                        items.push_back(std::move(entry));
                    }
                    // A piece for which the store returned no identities is skipped rather than
                    // sent as an empty list.
                    if (items.empty()) continue;
                    cloud::CloudCall c;
                    c.method = "POST";
                    c.path = "/api/client/articles/mark-read";
                    c.json = nlohmann::ordered_json{{"items", std::move(items)}};
                    c.token = token;
                    c.timeout = std::chrono::seconds(5);
                    // The result is not looked at: a report that fails without throwing is dropped
                    // and the next piece is still sent.
                    cloud::call(c);
                }
            } catch (...) {
                util::note_ignored_error("api/subscriptions_api: a read report to the cloud");
            }
        })).detach();
    } catch (...) {
        // No thread to be had: the report is skipped like any other failed report.
        util::note_ignored_error("api/subscriptions_api: a thread for a read report");
    }
}

// --- Records read from bodies. ---------------------------------------------------------------------

store::CreatorIn read_creator_in(const json& body) {
    BodyReader r(body);
    auto name = r.str("name", true, store::CREATOR_NAME_MIN, store::CREATOR_NAME_MAX);
    auto note = r.str("note", false);
    r.done();
    return {*name, note.value_or("")};
}

// platform and platform_uid are required and are dereferenced without a check, so this relies on
// done() not returning when either was refused. Keep done() ahead of the return. A missing
// display_name becomes an empty text.
store::AccountIn read_account_in(const json& body) {
    BodyReader r(body);
    auto platform = r.literal("platform", true, platform_choices());
    auto uid = r.str("platform_uid", true, store::PLATFORM_UID_MIN, store::PLATFORM_UID_MAX);
    auto display = r.str("display_name", false);
    r.done();
    return {*platform, *uid, display.value_or("")};
}

// An empty creator_name means that add_by_url picks the name itself.
struct AddByUrlIn {
    std::string url;
    std::string creator_name;
};

// Checks just the shape of the body; whether the address leads to a known platform is decided
// later by platforms::resolve.
AddByUrlIn read_add_by_url_in(const json& body) {
    BodyReader r(body);
    auto url = r.str("url", true);
    auto name = r.str("creator_name", false);
    r.done();
    return {*url, name.value_or("")};
}

std::string unrecognised_address_message() {
    std::string example_host;
    try {
        std::string origin = shell::host("douyin.web");
        auto p = origin.find("://");
        example_host = p == std::string::npos ? origin : origin.substr(p + 3);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: std::string origin = shell::host(\"douyin.web\")");
        example_host = "www.douyin.com";
    }
    return "无法识别这个 URL — 主页/视频/短链都尝试了。请贴创作者主页 URL，如 " + example_host + "/user/MS4...";
}

// --- Handlers. -------------------------------------------------------------------------------------

Response create_creator(Request& rq) {
    // The body is read in full before the insert. The creator is then fetched again by its new id,
    // so the answer shows the stored record and not an echo of the input.
    auto in = read_creator_in(rq.body());
    int64_t id = store::create_creator(in.name, in.note);
    auto c = store::find_creator(id);
    if (!c) throw NotFound("creator not found");
    return ok(store::to_json(*c));
}

Response list_creators(Request&) {
    ojson out = ojson::array();
    for (const auto& c : store::list_creators()) out.push_back(store::to_json(c));
    return ok(std::move(out));
}

// Stores the account, offers it to the mirror, then answers with the row read back from the store.
// The offer comes after the insert, so an account the store refused by throwing is never offered.
Response add_account(Request& rq) {
    int64_t creator_id = rq.path_int("creator_id");
    auto in = read_account_in(rq.body());
    int64_t id = store::add_account(creator_id, in.platform, in.platform_uid, in.display_name);
    try {
        mirror_add(in.platform, in.platform_uid, in.display_name);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: mirror_add(in.platform, in.platform_uid, in.display_name)");
    }
    auto a = store::find_account(id);
    if (!a) throw NotFound("account not found");
    // The cast to the base type makes the answer from the AccountOut part of the row;
    // list_accounts does the same, so both give an account the same shape.
    return ok(store::to_json(static_cast<const store::AccountOut&>(*a)));
}

// Creates a creator and its account from one address. Resolving comes first, so an unrecognised
// address fails before anything is written. The creator has to be stored before the account, which
// needs its id, and is deleted again if the account cannot be added.
Response add_by_url(Request& rq) {
    auto in = read_add_by_url_in(rq.body());
    auto resolved = platforms::resolve(in.url);
    if (!resolved) throw InvalidValue(unrecognised_address_message());

    // The name is the first that is not blank after trimming: the user's, then the resolved one,
    // then one made up from the platform and the start of the account id. Platform "douyin" with
    // id "1234567890123" would give "douyin-1234567890".
    std::string name = util::trim(in.creator_name);
    if (name.empty()) name = util::trim(resolved->name);
    if (name.empty()) name = resolved->platform + "-" + util::utf8_prefix(resolved->account_id, 10);

    int64_t creator_id = store::create_creator(name, "");
    int64_t account_id = 0;
    try {
        account_id = store::add_account(creator_id, resolved->platform, resolved->account_id, name);
    } catch (...) {
        // The creator exists only for this account; it must not outlive a failed insert.
        try {
            store::delete_creator(creator_id);
        } catch (...) {
            util::note_ignored_error("api/subscriptions_api: store::delete_creator(creator_id)");
        }
        // Rethrows the add_account failure. The clean-up's own error is caught inside its inner
        // handler, so it cannot replace the error the user should see.
        throw;
    }
    try {
        mirror_add(resolved->platform, resolved->account_id, name);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: mirror_add(resolved->platform, resolved->account_id, name)");
    }
    ojson out;
    out["ok"] = true;
    out["platform"] = resolved->platform;
    out["account_id"] = resolved->account_id;
    out["creator_id"] = creator_id;
    // Two different ids: account_id above is the platform's, this one is the local row's, which
    // the /api/accounts/{account_id} routes take.
    out["account_local_id"] = account_id;
    out["name"] = name;
    return ok(std::move(out));
}

// The row is read before enabling, both to tell an unknown id (404) from a failed switch (500) and
// to have the platform and uid for the mirror. Enabling is offered to the mirror as an add, just
// like a new account.
Response enable_account(Request& rq) {
    int64_t id = rq.path_int("account_id");
    auto a = store::find_account(id);
    if (!a) throw NotFound("account not found");
    if (!store::enable_account(id)) throw HttpError(500, "enable failed");
    try {
        mirror_add(a->platform, a->platform_uid, a->display_name);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: mirror_add(a->platform, a->platform_uid, a->display_name)");
    }
    return ok(ojson{{"ok", true}});
}

// Runs the reconcile on the request's own thread, so the answer waits until it has finished.
Response sync_subscriptions(Request&) { return ok(reconcile_subscriptions()); }

Response list_accounts(Request& rq) {
    // Stays unset when the query has no creator_id, and the store receives it in that form.
    auto creator_id = rq.query_opt_int("creator_id");
    ojson out = ojson::array();
    for (const auto& a : store::list_accounts(creator_id)) out.push_back(store::to_json(static_cast<const store::AccountOut&>(a)));
    return ok(std::move(out));
}

// The row must be read before the delete, because the mirror removal needs its platform and uid
// and the row is gone afterwards.
Response delete_account(Request& rq) {
    int64_t id = rq.path_int("account_id");
    auto a = store::find_account(id);
    if (!a) throw NotFound("account not found");
    // Reached with a row just found, so false here means that it vanished between the two calls;
    // the answer is the same 404.
    if (!store::delete_account(id)) throw NotFound("account not found");
    try {
        mirror_remove(a->platform, a->platform_uid);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: mirror_remove(a->platform, a->platform_uid)");
    }
    return ok(ojson{{"ok", true}});
}

Response delete_creator(Request& rq) {
    int64_t id = rq.path_int("creator_id");
    // Taken before the delete: in pull mode the cloud would otherwise give the creator's accounts back
    // at the next reconcile.
    std::vector<store::AccountRow> accounts;
    // A failure to list the accounts does not stop the delete. The list just stays empty, and then
    // no removals are sent to the mirror.
    try {
        accounts = store::list_accounts(id);
    } catch (...) {
        util::note_ignored_error("api/subscriptions_api: accounts = store::list_accounts(id)");
    }
    if (!store::delete_creator(id)) throw NotFound("creator not found");
    // Runs after the local delete has succeeded, so an unknown creator sends no removals. Each
    // account has its own try, so one failure does not keep the others in the mirror.
    for (const auto& a : accounts) {
        try {
            mirror_remove(a.platform, a.platform_uid);
        } catch (...) {
            util::note_ignored_error("api/subscriptions_api: mirror_remove(a.platform, a.platform_uid)");
        }
    }
    return ok(ojson{{"ok", true}});
}

// The body counterpart of read_timeline_filter. It leaves done() to the caller, which still has
// fields of its own to read from the same body. Bounds{1, {}} sets a lower limit of 1 and no upper
// one.
store::TimelineFilter read_body_filter(BodyReader& b) {
    store::TimelineFilter f;
    f.platform = b.literal("platform", false, platform_choices());
    f.creator_id = b.integer("creator_id", false, Bounds{1, {}});
    f.account_id = b.integer("account_id", false, Bounds{1, {}});
    return f;
}

// Shows unread items unless told otherwise, 100 by default and 1 to 500 on request. `before` names
// an item to page from. The store returns no page at all when it cannot find that item, which
// becomes a 404, while a page without items is an empty array.
Response timeline(Request& rq) {
    bool unread_only = rq.query_bool("unread_only", true);
    long long limit = rq.query_int("limit", 100, Bounds{1, 500});
    auto filter = read_timeline_filter(rq);
    auto before = rq.query_opt_int("before", Bounds{1, {}});
    auto page = store::list_timeline_page(unread_only, limit, filter, before);
    if (!page) throw NotFound("item not found");
    ojson out = ojson::array();
    for (const auto& i : *page) out.push_back(store::to_json(i));
    return ok(std::move(out));
}

// The three maps are created as objects before they are filled, so an empty count answers {} and
// not null. JSON keys must be text, hence to_string: creator 7 with 3 unread items becomes
// "by_creator": {"7": 3}.
Response timeline_counts(Request& rq) {
    auto counts = store::unread_counts(read_timeline_filter(rq));
    ojson out;
    out["unread"] = counts.unread;
    out["by_platform"] = ojson::object();
    for (const auto& [p, n] : counts.by_platform) out["by_platform"][p] = n;
    out["by_creator"] = ojson::object();
    for (const auto& [c, n] : counts.by_creator) out["by_creator"][std::to_string(c)] = n;
    out["by_account"] = ojson::object();
    for (const auto& [a, n] : counts.by_account) out["by_account"][std::to_string(a)] = n;
    return ok(std::move(out));
}

// Marks items read up to and including the request's own limit item as the store defines it, then
// reports and returns the ids the store gave back. A client can post that list to
// /api/items/unread to undo the mark. done() must precede the store call, so that a bad body marks
// nothing.
Response read_all(Request& rq) {
    BodyReader b(rq.body());
    auto filter = read_body_filter(b);
    auto up_to = b.integer("up_to", true, Bounds{1, {}});
    b.done();
    auto ids = store::mark_read_up_to(filter, *up_to);
    if (!ids) throw NotFound("item not found");
    report_read_to_cloud(*ids);
    ojson out;
    out["ok"] = true;
    out["ids"] = *ids;
    return ok(std::move(out));
}

// The most ids one undo may name: far more than one bulk mark of a real timeline, small enough that a
// hostile body cannot hold the database for long.
constexpr size_t UNREAD_MAX_IDS = 100000;

// Reads the body directly, without a BodyReader. All ids are checked before the store is called,
// so one bad entry leaves every mark as it was. The change stays local: nothing is reported to the
// cloud.
Response mark_unread(Request& rq) {
    const json& body = rq.body();
    const json* ids = body.is_object() && body.contains("ids") ? &body["ids"] : nullptr;
    if (!ids || !ids->is_array())
        throw ValidationError({{json::array({"body", "ids"}), "Input should be a valid list", "list_type", nullptr}});
    if (ids->size() > UNREAD_MAX_IDS)
        throw ValidationError({{json::array({"body", "ids"}),
                                "List should have at most " + std::to_string(UNREAD_MAX_IDS) + " items", "too_long",
                                nullptr}});
    std::vector<int64_t> out;
    out.reserve(ids->size());
    for (size_t k = 0; k < ids->size(); ++k) {
        const json& v = (*ids)[k];
        // The type test must come first, because get() throws on a text. Booleans and 2.0 are not
        // integers here and are refused. The error carries the index, so [5, 0] is reported at
        // body, ids, 1.
        if (!v.is_number_integer() || v.get<long long>() < 1)
            throw ValidationError({{json::array({"body", "ids", k}), "Input should be a valid positive integer",
                                    "int_type", v.is_primitive() ? v : json()}});
        out.push_back(v.get<int64_t>());
    }
    ojson r;
    r["ok"] = true;
    r["count"] = store::mark_unread(out);
    return ok(std::move(r));
}

// The item with its transcript's segments for the detail view. Segments that are not a stored array
// (empty, or text that does not parse) answer as none, so one bad row never hides the item.
Response item_detail(Request& rq) {
    auto d = store::find_item(rq.path_int("item_id"));
    if (!d) throw NotFound("item not found");
    ojson out = store::to_json(d->item);
    ojson segments = ojson::array();
    if (!d->transcript_segments.empty()) {
        // The last argument turns exceptions off: text that does not parse gives a discarded
        // value, for which is_array() is false, so the empty array stays.
        auto parsed = ojson::parse(d->transcript_segments, nullptr, false);
        if (parsed.is_array()) segments = std::move(parsed);
    }
    out["transcript_segments"] = std::move(segments);
    return ok(std::move(out));
}

Response mark_read(Request& rq) {
    int64_t id = rq.path_int("item_id");
    if (!store::mark_read(id)) throw NotFound("item not found");
    // Sent as a list of one through the same path as the bulk mark, and only after the store has
    // accepted the id.
    report_read_to_cloud({id});
    return ok(ojson{{"ok", true}});
}

}  // namespace

// An empty `platform=` counts as no filter. The list is checked here, so a platform outside it
// raises an error and does not quietly match nothing.
store::TimelineFilter read_timeline_filter(Request& rq) {
    store::TimelineFilter f;
    if (auto p = rq.query("platform"); p && !p->empty()) {
        if (std::find(platform_choices().begin(), platform_choices().end(), *p) == platform_choices().end())
            throw ValidationError({{json::array({"query", "platform"}), "Input should be one of the supported platforms",
                                    "literal_error", *p}});
        f.platform = *p;
    }
    f.creator_id = rq.query_opt_int("creator_id", Bounds{1, {}});
    f.account_id = rq.query_opt_int("account_id", Bounds{1, {}});
    return f;
}

// The names in braces are the keys the handlers pass to path_int, so renaming one here means
// renaming it in its handler as well.
void register_subscription_routes(Router& r) {
    r.post("/api/creators", create_creator);
    r.get("/api/creators", list_creators);
    r.post("/api/creators/{creator_id}/accounts", add_account);
    r.post("/api/accounts/add_by_url", add_by_url);
    r.post("/api/accounts/{account_id}/enable", enable_account);
    r.post("/api/cloud/sync_subscriptions", sync_subscriptions);
    r.get("/api/accounts", list_accounts);
    r.del("/api/accounts/{account_id}", delete_account);
    r.del("/api/creators/{creator_id}", delete_creator);
    r.get("/api/timeline", timeline);
    r.get("/api/timeline/counts", timeline_counts);
    r.post("/api/items/read_all", read_all);
    r.post("/api/items/unread", mark_unread);
    r.post("/api/items/{item_id}/read", mark_read);
    r.get("/api/items/{item_id}", item_detail);
}

}  // namespace tarnwicket::api
