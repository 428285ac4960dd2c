/*
 * Turns a page of the timeline into a feed document, as Atom or as JSON Feed. Both handlers begin
 * with load_feed, which applies the filter, fetches the items and builds the title, addresses and
 * feed id; each then writes its own format. Item ids and times are made the same way for both, and
 * free text in the Atom output goes through xml_escape. Nothing is kept between requests.
 */
#include "api/feeds_api.h"

#include <chrono>
#include <regex>

#include "api/subscriptions_api.h"
#include "shell/config.h"
#include "store/subscriptions.h"
#include "util/errors.h"
#include "util/time.h"

namespace tarnwicket::api {

namespace {

// Followed by the item's row id in both formats. Feed readers recognise entries by this id, so
// changing the prefix would make old entries look new.
constexpr const char* ITEM_ID_PREFIX = "urn:tarnwicket:item:";

// Decodes the sequence starting at i and returns its length in bytes, or 0 when it is broken; cp
// is meaningful only when the result is not 0. The lead byte gives the length and the top bits,
// and each following byte adds six more: E4 B8 AD starts as 0x4, becomes 0x138, then 0x4E2D, and 3
// is returned.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // Also stops a sequence cut off by the end of the text, before the loop could read past it.
    if (n == 0 || i + n > s.size()) return 0;
    cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
        unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    static const char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length. C0 AF, for instance, decodes to 0x2F in two bytes, which is
    // below the 0x80 that two bytes must reach, so it is refused.
    if (cp < min_for[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}

std::string now_rfc3339() { return util::iso_second_z(std::chrono::system_clock::now()); }

// When the item says when it was published; else when it was fetched; else the start of the epoch, so
// that the entry still carries the time both formats require.
std::string item_time(const store::ItemOut& i) {
    // rfc3339 gives an empty string for unreadable text as well as for a missing time, so both
    // fall through to the next choice.
    if (auto t = rfc3339(i.published_at); !t.empty()) return t;
    if (auto t = rfc3339(i.fetched_at); !t.empty()) return t;
    return "1970-01-01T00:00:00Z";
}

struct Feed {
    std::string title;
    std::string base;      // http://host:port
    std::string self_url;  // the address asked, with its query
    std::string id;
    std::vector<store::ItemOut> items;
};

// Reads the filter and the count, finds the items and names the feed after what it holds.
Feed load_feed(Request& rq, const std::string& path) {
    auto filter = read_timeline_filter(rq);
    long long limit = rq.query_int("limit", 100, Bounds{1, 500});
    Feed f;
    std::vector<std::string> parts;
    if (filter.creator_id) {
        // The lookup supplies the name for the title and also makes an unknown id a 404 rather
        // than an empty feed.
        auto c = store::find_creator(*filter.creator_id);
        if (!c) throw NotFound("creator not found");
        parts.push_back(c->name);
    }
    if (filter.platform) parts.push_back(*filter.platform);
    if (filter.account_id) {
        auto a = store::find_account(*filter.account_id);
        if (!a) throw NotFound("account not found");
        parts.push_back(a->platform + " " + a->platform_uid);
    }
    f.title = "tarnwicket";
    // The first part follows a colon and later ones a dot: creator Ann on weibo gives "tarnwicket:
    // Ann · weibo".
    for (size_t k = 0; k < parts.size(); ++k) f.title += (k == 0 ? ": " : " · ") + parts[k];
    if (parts.empty()) f.title += ": timeline";
    // The links use the host the reader itself asked for, so they also work from another machine;
    // the loopback address serves only when the header is missing.
    std::string host = rq.raw().get_header_value("Host");
    f.base = "http://" + (host.empty() ? std::string("127.0.0.1:8765") : host);
    std::string query;
    if (filter.creator_id) query += "&creator_id=" + std::to_string(*filter.creator_id);
    if (filter.platform) query += "&platform=" + *filter.platform;
    if (filter.account_id) query += "&account_id=" + std::to_string(*filter.account_id);
    // Each filter part was added with a leading "&", and substr(1) drops the first: creator 3 on
    // weibo gives "?creator_id=3&platform=weibo".
    f.self_url = f.base + path + (query.empty() ? "" : "?" + query.substr(1));
    // Built from the filter alone, without host or limit, so the same selection keeps its id when
    // it is reached under another address.
    f.id = "urn:tarnwicket:feed:timeline" + (query.empty() ? "" : ":" + query.substr(1));
    // When the store returns no page, the feed is simply empty.
    f.items = store::list_timeline_page(false, limit, filter, std::nullopt).value_or(std::vector<store::ItemOut>{});
    return f;
}

Response atom(Request& rq) {
    Feed f = load_feed(rq, "/feeds/timeline.xml");
    std::string x;
    x.reserve(4096 + f.items.size() * 1024);
    x += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    x += "  <id>" + xml_escape(f.id) + "</id>\n";
    x += "  <title type=\"text\">" + xml_escape(f.title) + "</title>\n";
    // Takes the time of the first item, so it depends on the order in which the store lists them.
    // An empty feed has no item to ask and uses the current time.
    x += "  <updated>" + (f.items.empty() ? now_rfc3339() : item_time(f.items.front())) + "</updated>\n";
    x += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + xml_escape(f.self_url) + "\"/>\n";
    x += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + xml_escape(f.base + "/") + "\"/>\n";
    x += "  <generator version=\"" + std::string(shell::VERSION) + "\">tarnwicket</generator>\n";
    for (const auto& i : f.items) {
        // Atom requires an updated time in each entry; the item's one time serves for both
        // published and updated.
        const std::string when = item_time(i);
        x += "  <entry>\n";
        x += "    <id>" + std::string(ITEM_ID_PREFIX) + std::to_string(i.id) + "</id>\n";
        x += "    <title type=\"text\">" + xml_escape(i.title) + "</title>\n";
        if (!i.url.empty()) x += "    <link rel=\"alternate\" href=\"" + xml_escape(i.url) + "\"/>\n";
        x += "    <published>" + when + "</published>\n";
        x += "    <updated>" + when + "</updated>\n";
        x += "    <author><name>" + xml_escape(i.creator_name) + "</name></author>\n";
        x += "    <category term=\"" + xml_escape(i.platform) + "\"/>\n";
        if (!i.summary.empty()) x += "    <summary type=\"text\">" + xml_escape(i.summary) + "</summary>\n";
        if (!i.transcript_text.empty())
            x += "    <content type=\"text\">" + xml_escape(i.transcript_text) + "</content>\n";
        x += "  </entry>\n";
    }
    x += "</feed>\n";
    return ok_text(std::move(x), "application/atom+xml");
}

Response json_feed(Request& rq) {
    Feed f = load_feed(rq, "/feeds/timeline.json");
    ojson out;
    out["version"] = "https://jsonfeed.org/version/1.1";
    out["title"] = f.title;
    out["home_page_url"] = f.base + "/";
    out["feed_url"] = f.self_url;
    out["items"] = ojson::array();
    for (const auto& i : f.items) {
        ojson e;
        e["id"] = std::string(ITEM_ID_PREFIX) + std::to_string(i.id);
        if (!i.url.empty()) e["url"] = i.url;
        e["title"] = i.title;
        // Every item needs a content: the transcript when there is one, else the summary, else the title.
        e["content_text"] = !i.transcript_text.empty() ? i.transcript_text : !i.summary.empty() ? i.summary : i.title;
        if (!i.summary.empty()) e["summary"] = i.summary;
        if (!i.cover_url.empty()) e["image"] = i.cover_url;
        e["date_published"] = item_time(i);
        // JSON Feed 1.1 takes a list of authors, so the single creator goes into an array of one.
        e["authors"] = ojson::array({ojson{{"name", i.creator_name}}});
        e["tags"] = ojson::array({i.platform});
        out["items"].push_back(std::move(e));
    }
    return ok_text(dump_json(out), "application/feed+json");
}

}  // namespace

std::string xml_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        size_t n = utf8_sequence(s, i, cp);
        if (n == 0) {
            // Only one byte is skipped, so decoding resumes at the very next one and valid text
            // after the damage survives. A lone E4 B8 at the end therefore yields two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // A character that fails this test is valid UTF-8 but not valid XML, such as 0x0B; i still
        // moves past it and nothing is written.
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (allowed) {
            switch (cp) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                case '\'': out += "&apos;"; break;
                // A literal carriage return would be turned into a line feed by the XML parser;
                // the reference preserves it.
                case '\r': out += "&#13;"; break;
                default: out.append(s.substr(i, n));
            }
        }
        i += n;
    }
    return out;
}

// Matches the whole text, checks the ranges, then rebuilds it from the captured parts. "2024-05-01
// 08:30 +0800" becomes "2024-05-01T08:30:00+08:00", and "2024-05-01" becomes
// "2024-05-01T00:00:00Z". The clock time is not converted between zones.
std::string rfc3339(const std::string& t) {
    static const std::regex re(
        R"(^\s*(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(\.\d+)?)?)?\s*(Z|z|[+-]\d{2}:?\d{2})?\s*$)");
    std::smatch m;
    if (!std::regex_match(t, m, re)) return {};
    // The pattern guarantees two digits in each group, so stoi cannot throw here.
    int month = std::stoi(m[2]), day = std::stoi(m[3]);
    if (month < 1 || month > 12 || day < 1 || day > 31) return {};
    std::string out = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T";
    out += m[4].matched ? m[4].str() + ":" + m[5].str() + ":" + (m[6].matched ? m[6].str() : "00") : "00:00:00";
    // Second 60 is let through because RFC 3339 allows leap seconds.
    if (m[4].matched && (std::stoi(m[4]) > 23 || std::stoi(m[5]) > 59 || (m[6].matched && std::stoi(m[6]) > 60)))
        return {};
    if (m[7].matched) out += m[7].str();
    std::string zone = m[8].matched ? m[8].str() : "Z";
    if (zone == "z") zone = "Z";
    // Only an offset without a colon has five characters; "Z" has one and "+08:00" has six, so
    // both stay as they are.
    if (zone.size() == 5) zone = zone.substr(0, 3) + ":" + zone.substr(3);  // +0800 -> +08:00
    return out + zone;
}

void register_feed_routes(Router& r) {
    r.get("/feeds/timeline.xml", atom);
    r.get("/feeds/timeline.json", json_feed);
}

}  // namespace tarnwicket::api
