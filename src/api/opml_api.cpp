#include "api/opml_api.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "api/feeds_api.h"
#include "api/subscriptions_api.h"
#include "platforms/registry.h"
#include "platforms/url_recognition.h"
#include "store/subscriptions.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/ignored.h"

namespace tarnwicket::api {

namespace {

bool known_platform(const std::string& p) {
    const auto& ids = platforms::platform_ids();
    return std::find(ids.begin(), ids.end(), p) != ids.end();
}

std::string attr(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return {};
    std::string s(reinterpret_cast<const char*>(v));
    xmlFree(v);
    return util::trim(s);
}

// The first of these attributes that is set.
std::string first_attr(xmlNode* n, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto v = attr(n, name); !v.empty()) return v;
    return {};
}

bool is_outline(xmlNode* n) {
    return n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("outline")) == 0;
}

// Outlines name a subscription by the platform and account id this program writes, or else by a
// creator's home page on a platform (what other readers keep as htmlUrl). An outline that holds
// others is a group: its label names the creator of the subscriptions inside it.
void walk(xmlNode* parent, const std::string& group, std::vector<OpmlEntry>& out) {
    for (xmlNode* n = parent->children; n; n = n->next) {
        if (!is_outline(n)) continue;
        const std::string label = first_attr(n, {"text", "title"});
        std::string platform = first_attr(n, {"platform"});
        std::string uid = first_attr(n, {"accountId", "account_id", "platformUid", "platform_uid"});
        const std::string page = first_attr(n, {"htmlUrl", "url"});
        bool has_children = false;
        for (xmlNode* c = n->children; c; c = c->next) has_children |= is_outline(c);

        if (platform.empty() && uid.empty() && !page.empty()) {
            if (auto parsed = platforms::parse_platform_url(page)) {
                platform = parsed->platform;
                uid = parsed->account_id;
            }
        }
        const bool names_subscription = !platform.empty() || !uid.empty() || !page.empty() ||
                                        !first_attr(n, {"xmlUrl"}).empty();
        if (names_subscription) {
            OpmlEntry e;
            e.text = label;
            e.platform = platform;
            e.platform_uid = uid;
            e.display_name = first_attr(n, {"displayName"});
            // Our own lists name the creator; another reader's outline is named after the feed, which is
            // the creator's name there, and its folder is only a category.
            e.creator = first_attr(n, {"creator"});
            if (e.creator.empty()) e.creator = !label.empty() ? label : group;
            if (e.creator.empty()) e.creator = uid;
            if (platform.empty() && uid.empty())
                e.refused = "not a home page of a supported platform";
            else if (!known_platform(platform))
                e.refused = platform.empty() ? "no platform given" : "unsupported platform: " + platform;
            else if (uid.empty())
                e.refused = "no account id given";
            else if (!util::is_valid_utf8(uid) || util::utf8_length(uid) > store::PLATFORM_UID_MAX)
                e.refused = "account id longer than " + std::to_string(store::PLATFORM_UID_MAX) + " characters";
            else if (util::utf8_length(e.creator) > store::CREATOR_NAME_MAX)
                e.refused = "creator name longer than " + std::to_string(store::CREATOR_NAME_MAX) + " characters";
            out.push_back(std::move(e));
        }
        if (has_children) walk(n, label.empty() ? group : label, out);
    }
}

std::string rfc822_now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// GET /api/opml/export: one group per creator, one outline per account with its platform, account id
// and home page, and this server's feed of that account, so that a feed reader can follow it too.
Response export_opml(Request& rq) {
    std::string host = rq.raw().get_header_value("Host");
    const std::string base = "http://" + (host.empty() ? std::string("127.0.0.1:8765") : host);
    auto creators = store::list_creators();
    std::reverse(creators.begin(), creators.end());  // oldest first: the order they were added
    auto accounts = store::list_accounts();
    std::reverse(accounts.begin(), accounts.end());
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<opml version=\"2.0\">\n  <head>\n";
    x += "    <title>tarnwicket subscriptions</title>\n    <dateCreated>" + rfc822_now() + "</dateCreated>\n";
    x += "  </head>\n  <body>\n";
    for (const auto& c : creators) {
        x += "    <outline text=\"" + xml_escape(c.name) + "\" title=\"" + xml_escape(c.name) + "\">\n";
        for (const auto& a : accounts) {
            if (a.creator_id != c.id) continue;
            const std::string label = a.display_name.empty() ? a.platform + " " + a.platform_uid : a.display_name;
            x += "      <outline type=\"rss\" text=\"" + xml_escape(label) + "\" title=\"" + xml_escape(label) +
                 "\" creator=\"" + xml_escape(c.name) + "\" platform=\"" + xml_escape(a.platform) + "\" accountId=\"" +
                 xml_escape(a.platform_uid) + "\"";
            if (!a.display_name.empty()) x += " displayName=\"" + xml_escape(a.display_name) + "\"";
            if (auto page = platforms::account_page_url(a.platform, a.platform_uid); !page.empty())
                x += " htmlUrl=\"" + xml_escape(page) + "\"";
            x += " xmlUrl=\"" + xml_escape(base + "/feeds/timeline.xml?account_id=" + std::to_string(a.id)) + "\"";
            if (!a.enabled) x += " enabled=\"false\"";
            x += "/>\n";
        }
        x += "    </outline>\n";
    }
    x += "  </body>\n</opml>\n";
    return ok_text(std::move(x), "text/x-opml; charset=utf-8");
}

ojson describe(const OpmlEntry& e) {
    ojson j;
    j["creator"] = e.creator;
    j["platform"] = e.platform;
    j["platform_uid"] = e.platform_uid;
    return j;
}

// POST /api/opml/import with the document as the raw body: adds each subscription that is missing
// (under the creator of that name, made when there is none) and answers what was added, skipped
// (already subscribed, or named twice) and refused.
Response import_opml(Request& rq) {
    std::string error;
    auto entries = parse_opml(rq.raw().body, error);
    if (!entries) throw HttpError(422, "not an OPML document: " + error);

    ojson added = ojson::array(), skipped = ojson::array(), refused = ojson::array();
    std::vector<MirrorOffer> offers;
    std::set<std::pair<std::string, std::string>> subscribed;
    for (const auto& a : store::list_accounts()) subscribed.insert({a.platform, a.platform_uid});
    std::map<std::string, int64_t> creator_ids;
    for (const auto& c : store::list_creators()) creator_ids[c.name] = c.id;  // newest first: the oldest wins

    for (const auto& e : *entries) {
        if (!e.refused.empty()) {
            ojson j = describe(e);
            j["text"] = e.text;
            j["reason"] = e.refused;
            refused.push_back(std::move(j));
            continue;
        }
        if (subscribed.count({e.platform, e.platform_uid})) {
            ojson j = describe(e);
            j["reason"] = "already subscribed";
            skipped.push_back(std::move(j));
            continue;
        }
        bool made_creator = false;
        auto it = creator_ids.find(e.creator);
        if (it == creator_ids.end()) {
            it = creator_ids.emplace(e.creator, store::create_creator(e.creator)).first;
            made_creator = true;
        }
        try {
            int64_t id = store::add_account(it->second, e.platform, e.platform_uid, e.display_name);
            subscribed.insert({e.platform, e.platform_uid});
            ojson j = describe(e);
            j["creator_id"] = it->second;
            j["account_id"] = id;
            added.push_back(std::move(j));
            offers.push_back({e.platform, e.platform_uid, e.display_name.empty() ? e.creator : e.display_name});
        } catch (const store::AccountAlreadyExists&) {
            subscribed.insert({e.platform, e.platform_uid});
            ojson j = describe(e);
            j["reason"] = "already subscribed";
            skipped.push_back(std::move(j));
        } catch (const InvalidValue& ex) {
            ojson j = describe(e);
            j["text"] = e.text;
            j["reason"] = ex.what();
            refused.push_back(std::move(j));
        }
        // A creator made for an account that could not be added must not stay behind empty.
        if (made_creator && store::list_accounts(it->second).empty()) {
            store::delete_creator(it->second);
            creator_ids.erase(it);
        }
    }
    // Accounts the cloud does not know are disabled by its next reconcile: the cloud learns of each
    // added one, as of one added by hand.
    try {
        offer_to_cloud_mirror(std::move(offers));
    } catch (const std::exception& e) {
        util::note_ignored_error(std::string("api/opml_api: offer_to_cloud_mirror: ") + e.what());
    }
    ojson out;
    out["added"] = std::move(added);
    out["skipped"] = std::move(skipped);
    out["refused"] = std::move(refused);
    return ok(std::move(out));
}

}  // namespace

std::optional<std::vector<OpmlEntry>> parse_opml(const std::string& xml, std::string& error) {
    if (util::trim(xml).empty()) {
        error = "the body is empty";
        return std::nullopt;
    }
    // No network, no external entities, no entity substitution: the document is data only.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS;
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "opml.xml", nullptr, options);
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        error = e && e->message ? util::trim(e->message) : "not well-formed XML";
        xmlResetLastError();
        return std::nullopt;
    }
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> guard(doc, xmlFreeDoc);
    if (doc->intSubset || doc->extSubset) {
        error = "document type declarations are not accepted";
        return std::nullopt;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>("opml")) != 0) {
        error = "the root element is not opml";
        return std::nullopt;
    }
    xmlNode* body = nullptr;
    for (xmlNode* n = root->children; n && !body; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("body")) == 0) body = n;
    if (!body) {
        error = "the document has no body";
        return std::nullopt;
    }
    std::vector<OpmlEntry> out;
    walk(body, "", out);
    return out;
}

void register_opml_routes(Router& r) {
    r.get("/api/opml/export", export_opml);
    r.post("/api/opml/import", import_opml);
}

}  // namespace tarnwicket::api
