/*
 * Reads times, durations, pictures and video markers out of scraped text, and builds a FetchedItem
 * from an Article. article_to_item is where most of it meets: it formats the time, settles the
 * duration from several sources in turn, and takes the cover from the content. A DateTime carries
 * a local reading together with its UTC offset, so it can be printed as written and still be
 * compared as an instant. Text that cannot be read gives an empty result, not an error. The state
 * shared between calls that can change is the remote duration probe, guarded by its own mutex.
 */
#include "fetchers/article.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <regex>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "cdp/browser.h"
#include "shell/hosts.h"
#include "shell/logging.h"
#include "util/text.h"

namespace tarnwicket::fetchers {

using namespace std::chrono;

namespace {

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.article");
    return l;
}

// Looked up once and kept. locate_zone throws when the time zone data lacks the zone, and the next
// call then tries again.
const date::time_zone* shanghai_zone() {
    static const date::time_zone* tz = date::locate_zone("Asia/Shanghai");
    return tz;
}

// The date library and std::chrono have separate local time types that count the same microseconds
// from the same epoch, so moving the count over is the whole conversion.
local_time<microseconds> to_std_local(date::local_time<microseconds> t) {
    return local_time<microseconds>{t.time_since_epoch()};
}

date::local_time<microseconds> to_date_local(local_time<microseconds> t) {
    return date::local_time<microseconds>{t.time_since_epoch()};
}

// The reading in Shanghai of a local date and time written on a page.
DateTime shanghai_local(date::local_days day, int hour, int minute) {
    const auto* tz = shanghai_zone();
    date::local_time<microseconds> lt = day + hours(hour) + minutes(minute);
    // Without a choice, to_sys throws for a local time that a clock change made ambiguous or
    // skipped; earliest settles it. The offset is then read from the zone data for that instant,
    // not assumed.
    auto sys = tz->to_sys(lt, date::choose::earliest);
    auto info = tz->get_info(floor<seconds>(sys));
    return DateTime{to_std_local(lt), duration_cast<minutes>(info.offset)};
}

// The whole text must be a number: an empty string, "12a", surrounding spaces and values too large
// for long long all give nothing.
std::optional<long long> to_number(const std::string& s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "h:mm:ss" or "m:ss" as seconds; anything else gives nothing.
std::optional<long long> colon_seconds(const std::string& text) {
    auto parts = util::split(text, ':');
    std::vector<long long> n;
    for (const auto& p : parts) {
        auto v = to_number(util::trim(p));
        if (!v) return std::nullopt;
        n.push_back(*v);
    }
    // "1:02:03" gives 3600 + 120 + 3 = 3723 and "2:05" gives 125. Parts above 59 are not refused,
    // so "90:00" is 5400.
    if (n.size() == 3) return n[0] * 3600 + n[1] * 60 + n[2];
    if (n.size() == 2) return n[0] * 60 + n[1];
    return std::nullopt;
}

// The first page date that matches one of the forms, with the year given or taken from "now".
std::optional<DateTime> date_from_match(int year, const std::smatch& m, size_t month_group) {
    // The day, hour and minute groups must follow the month group directly. The full date passes 2
    // because its first group is the year; the month-day form passes 1.
    auto month = to_number(m[month_group].str());
    auto day = to_number(m[month_group + 1].str());
    int hour = 0, minute = 0;
    // Hour and minute sit in one optional part of the pattern, so they match together or not at
    // all. Without them the time is midnight.
    if (m[month_group + 2].matched) {
        auto h = to_number(m[month_group + 2].str());
        auto mi = to_number(m[month_group + 3].str());
        if (!h || !mi || *h > 23 || *mi > 59) return std::nullopt;
        hour = static_cast<int>(*h);
        minute = static_cast<int>(*mi);
    }
    // Checked while still long long, before the values are narrowed to the calendar types.
    if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(*month)},
                             date::day{static_cast<unsigned>(*day)}};
    // The ranges above let 30 February through; ok() knows the length of each month and the leap
    // years.
    if (!ymd.ok()) return std::nullopt;
    return shanghai_local(date::local_days{ymd}, hour, minute);
}

// Relative amounts beyond this are not times a list page shows; they would overflow the clock.
constexpr long long MAX_RELATIVE_AMOUNT = 100'000'000;

std::optional<DateTime> minus(system_clock::time_point now, long long amount, seconds unit) {
    if (amount > MAX_RELATIVE_AMOUNT) return std::nullopt;
    return DateTime::shanghai(now - unit * amount);
}

const std::regex& summary_duration_re() {
    static const std::regex re(R"((\d{1,2}):(\d{2})(?::(\d{2}))?)");
    return re;
}

std::mutex g_probe_mu;
RemoteDurationProbe g_probe;

// Copies the probe under the lock and calls it outside, so a slow probe does not block a thread
// that is replacing it. A missing or unavailable probe and a standard exception all give nothing,
// and the conversion goes on without a length.
std::optional<long long> remote_probe(const Article& article, const std::string& platform) {
    RemoteDurationProbe probe;
    {
        std::lock_guard lock(g_probe_mu);
        probe = g_probe;
    }
    if (!probe.is_available || !probe.probe) return std::nullopt;
    try {
        if (!probe.is_available()) return std::nullopt;
        return probe.probe(article, platform);
    } catch (const std::exception& e) {
        log()->debug("duration probe failed for {}: {}", article.url, e.what());
        return std::nullopt;
    }
}

}  // namespace

// floor rounds towards the past, before 1970 too. The offset is set to 0 and not left empty, so
// the text form ends in +00:00.
DateTime DateTime::utc(system_clock::time_point t) {
    auto us = floor<microseconds>(t);
    return DateTime{local_time<microseconds>{us.time_since_epoch()}, minutes(0)};
}

// Shifts the instant by the offset valid at that moment: 00:30 UTC at an offset of 480 minutes is
// stored as 08:30 with that offset beside it.
DateTime DateTime::shanghai(system_clock::time_point t) {
    auto us = floor<microseconds>(t);
    auto info = shanghai_zone()->get_info(floor<seconds>(us));
    return DateTime{local_time<microseconds>{us.time_since_epoch() + info.offset},
                    duration_cast<minutes>(info.offset)};
}

// Undoes the shift, so 08:30 with an offset of 480 minutes is 00:30 UTC again. A reading without
// an offset is taken as UTC.
sys_time<microseconds> DateTime::instant() const {
    return sys_time<microseconds>{local.time_since_epoch() - utc_offset.value_or(minutes(0))};
}

// Gives text such as 2024-05-01T08:30:00+08:00. Microseconds appear when they are not zero and the
// offset when it is known, so the length varies.
std::string iso_text(const DateTime& t) {
    auto lt = to_date_local(t.local);
    auto day = floor<date::days>(lt);
    date::year_month_day ymd{day};
    date::hh_mm_ss<microseconds> tod{lt - day};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (tod.subseconds().count() != 0) out += fmt::format(".{:06}", tod.subseconds().count());
    if (t.utc_offset) {
        long long off = t.utc_offset->count();
        char sign = off < 0 ? '-' : '+';
        // The sign is taken first and the amount made positive, because division and remainder
        // would both carry a minus: -330 minutes prints as -05:30.
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
    }
    return out;
}

// Nothing means that the run did not set the input, which callers can tell from an input set to an
// empty list.
std::optional<std::vector<std::string>> RunOptions::input(const std::string& name) const {
    auto it = inputs.find(name);
    if (it == inputs.end()) return std::nullopt;
    return it->second;
}

// A cap of 0 is returned as 0 and stays distinct from a cap that was not set.
std::optional<int> RunOptions::cap(const std::string& name) const {
    auto it = caps.find(name);
    if (it == caps.end()) return std::nullopt;
    return it->second;
}

// With an own cap of 20, a run cap of 10 gives 10, while a run cap of 50 or none gives 20.
int run_capped(int own_cap, const RunOptions& options) {
    auto run = options.cap(RUN_MAX_ARTICLES);
    return run && *run < own_cap ? *run : own_cap;
}

// Reads the lazy-loading attributes before src, since src often holds a placeholder until the
// picture is scrolled into view. Inline data: values are passed over, "//host/a.jpg" gets https:
// in front, and a relative path such as "/a.jpg" is not accepted. The first usable value wins;
// with none the result is empty.
std::string pick_img_url(const AttributeReader& read_attribute) {
    if (!read_attribute) return {};
    static const char* const names[] = {"data-src", "data-original", "data-lazy-src", "data-lazyload", "src"};
    for (const char* name : names) {
        std::optional<std::string> value;
        try {
            value = read_attribute(name);
        } catch (const std::exception&) {
            // An attribute that cannot be read counts as absent, so the remaining names still get
            // their turn.
            value.reset();
        }
        if (!value) continue;
        std::string v = util::trim(*value);
        if (v.empty() || v.rfind("data:", 0) == 0) continue;
        if (v.rfind("//", 0) == 0) v = "https:" + v;
        if (v.rfind("http", 0) == 0) return v;
    }
    return {};
}

std::string pick_img_url(const cdp::Element* element) {
    if (!element) return {};
    // The closure holds the bare pointer, which is enough because it is used during this call and
    // not kept.
    return pick_img_url([element](const std::string& name) { return element->attribute(name); });
}

std::optional<DateTime> parse_cn_time(std::string_view raw) { return parse_cn_time(raw, system_clock::now()); }

// Tries the forms from the most to the least exact. The full date must come first: the month-day
// pattern would also match "-05-01" inside "2024-05-01" and lose the year. Passing now in makes
// the relative forms repeatable.
std::optional<DateTime> parse_cn_time(std::string_view raw, system_clock::time_point now) {
    std::string text = util::trim(raw);
    if (text.empty()) return std::nullopt;

    // Multi-byte separators are alternatives, not bracket members: the text is matched as UTF-8 bytes.
    static const std::regex absolute(
        R"((20\d{2})(?:-|/|年)(\d{1,2})(?:-|/|月)(\d{1,2})(?:日)?(?:\s+(\d{1,2}):(\d{2}))?)");
    std::smatch m;
    if (std::regex_search(text, m, absolute)) {
        // The pattern ensures four digits here, so the number is present. A full date that does
        // not exist, such as month 13, gives nothing and does not fall through to the later forms.
        auto year = to_number(m[1].str());
        return date_from_match(static_cast<int>(*year), m, 2);
    }

    if (util::contains(text, "刚刚")) return DateTime::shanghai(now);
    static const std::regex minutes_ago(R"((\d+)\s*分钟前)");
    static const std::regex hours_ago(R"((\d+)\s*小时前)");
    static const std::regex days_ago(R"((\d+)\s*天前)");
    if (std::regex_search(text, m, minutes_ago)) {
        auto n = to_number(m[1].str());
        // With now at 12:00, five minutes ago gives 11:55. A digit run too long for long long
        // gives nothing.
        return n ? minus(now, *n, minutes(1)) : std::nullopt;
    }
    if (std::regex_search(text, m, hours_ago)) {
        auto n = to_number(m[1].str());
        return n ? minus(now, *n, hours(1)) : std::nullopt;
    }
    if (util::contains(text, "前天")) return DateTime::shanghai(now - days(2));
    if (util::contains(text, "昨天")) return DateTime::shanghai(now - days(1));
    if (std::regex_search(text, m, days_ago)) {
        auto n = to_number(m[1].str());
        return n ? minus(now, *n, days(1)) : std::nullopt;
    }

    // The start or a non-digit must precede the month, so the tail of a longer number is not read
    // as one: "115-03" does not become 15-03.
    static const std::regex month_day(R"((?:^|\D)(\d{1,2})(?:-|/|月)(\d{1,2})(?:日)?(?:\s+(\d{1,2}):(\d{2}))?)");
    if (std::regex_search(text, m, month_day)) {
        // The year is taken from the Shanghai reading of now, which enters the new year while UTC
        // is still on 31 December.
        const DateTime here = DateTime::shanghai(now);
        date::year_month_day today{floor<date::days>(to_date_local(here.local))};
        int year = static_cast<int>(today.year());
        // Tried with the current year first: "12-30" read on 2 January 2025 gives 30 December
        // 2025, which is too far ahead, so the year before is used.
        auto result = date_from_match(year, m, 1);
        if (!result) return std::nullopt;
        // A month-day later than tomorrow was written last year (a December date read in January).
        if (result->instant() > floor<microseconds>(now) + days(1)) return date_from_match(year - 1, m, 1);
        return result;
    }
    return std::nullopt;
}

// Takes the first clock-like run in the text: "12:34" gives 754 and "1:02:03" gives 3723. Each
// group holds at most two digits, so the conversions cannot fail and are read without a test.
std::optional<long long> duration_from_text(std::string_view text) {
    std::string s(text);
    std::smatch m;
    if (!std::regex_search(s, m, summary_duration_re())) return std::nullopt;
    long long a = *to_number(m[1].str());
    long long b = *to_number(m[2].str());
    if (m[3].matched) return a * 3600 + b * 60 + *to_number(m[3].str());
    return a * 60 + b;
}

// Looks for a Duration label that closes a strong tag, steps over further tags and reads the value
// after it. The three-part form stands first in the pattern, because otherwise "1:02:03" would
// stop at "1:02". A value without a colon is taken as seconds, so "95s" and "95" both give 95.
std::optional<long long> duration_from_content(std::string_view html) {
    static const std::regex labelled(
        R"(Duration\s*:?\s*</strong>?\s*(?:<[^>]+>\s*)*(\d{1,2}:\d{1,2}:\d{2}|\d{1,2}:\d{2}|\d+\s*s\b|\d+))",
        std::regex::icase);
    std::string s(html);
    std::smatch m;
    if (!std::regex_search(s, m, labelled)) return std::nullopt;
    std::string value = util::trim(m[1].str());
    while (!value.empty() && (value.back() == 's' || value.back() == 'S')) value.pop_back();
    // Trimmed again because "95 s" still ends in a space once the s is gone, and to_number refuses
    // spaces.
    value = util::trim(value);
    if (util::contains(value, ":")) return colon_seconds(value);
    return to_number(value);
}

// One positive sign is enough. The flag and the summary come before the searches through the
// content, and a flag set to false does not rule out the later signs.
bool is_video_note(const Article& article) {
    if (article.is_video.value_or(false)) return true;
    if (article.summary && duration_from_text(*article.summary)) return true;
    if (!article.content) return false;
    const std::string& content = *article.content;
    static const std::regex mp4(R"(\.mp4\b)", std::regex::icase);
    static const std::regex type_marker(
        R"(<strong>\s*Type\s*:\s*</strong>\s*(?:Video|视频)|Type\s*:\s*Video\b)", std::regex::icase);
    if (std::regex_search(content, mp4) || std::regex_search(content, type_marker)) return true;
    const std::string lower = util::to_lower(content);
    if (util::contains(lower, "<video") || util::contains(lower, "tos-cn-ve")) return true;
    // These markers depend on the host table. If a lookup throws, the error is logged and the
    // answer is false, since the earlier markers have already found nothing.
    try {
        for (const auto& domain : shell::host_patterns("xiaohongshu.cdn_domain"))
            if (util::contains(lower, util::to_lower(domain) + "/stream/")) return true;
        if (util::contains(lower, shell::host_name("douyin.aweme"))) return true;
    } catch (const std::exception& e) {
        log()->debug("video markers from the host table unavailable: {}", e.what());
    }
    return false;
}

// "[Name] Title" becomes "Title". The bracket must open the title and a space must follow the
// closing one, so "[Name]Title" stays whole.
std::string strip_creator_prefix(const std::string& title) {
    if (title.empty() || title[0] != '[') return title;
    auto p = title.find("] ");
    if (p == std::string::npos) return title;
    return title.substr(p + 2);
}

std::string cover_from_content(std::string_view html) {
    // Greedy up to the tag's end, so the last src-like attribute of the first img wins. An empty value
    // counts: a first picture with no address means the item has no cover, not that a later one is taken.
    static const std::regex img(R"re(<img\s[^>]*src="([^"]*)")re", std::regex::icase);
    std::string s(html);
    std::smatch m;
    if (!std::regex_search(s, m, img)) return {};
    // Sources escape their content, so an attribute holds "&amp;" where the address has "&"; the cover
    // is an address, read as a browser reads the attribute.
    const std::string raw = m[1].str();
    static const std::pair<const char*, const char*> refs[] = {
        {"&amp;", "&"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}};
    std::string out;
    out.reserve(raw.size());
    // One pass from left to right decodes each reference once: "&amp;lt;" becomes "&lt;" and not
    // "<". An ampersand that starts none of the listed references is copied as it is.
    for (size_t i = 0; i < raw.size();) {
        bool replaced = false;
        if (raw[i] == '&') {
            for (const auto& [ref, ch] : refs) {
                if (raw.compare(i, std::strlen(ref), ref) == 0) {
                    out += ch;
                    i += std::strlen(ref);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += raw[i++];
    }
    return out;
}

// Takes effect for later conversions; one already running finishes with the copy it took. A probe
// with either function empty turns remote probing off.
void set_remote_duration_probe(RemoteDurationProbe probe) {
    std::lock_guard lock(g_probe_mu);
    g_probe = std::move(probe);
}

// Settles the duration in a fixed order: the Article's own value, the summary, the content, the
// remote probe, and last the placeholder for videos. An item that is not a video and has no
// readable length keeps an empty duration.
FetchedItem article_to_item(const Article& article, const IdExtractor& id_extractor,
                                      const std::string& platform) {
    FetchedItem item;
    item.published_at = article.published_at ? iso_text(*article.published_at) : std::string();

    const std::string summary = article.summary.value_or("");
    std::optional<long long> duration = article.duration_sec;
    // Zero or less counts as not given: a duration of 0 with "3:20" in the summary becomes 200.
    if (duration && *duration <= 0) duration = duration_from_text(summary);
    if (!duration) duration = duration_from_text(summary);
    if (!duration && article.content) duration = duration_from_content(*article.content);
    const bool video = is_video_note(article);
    // Asked last, and just for videos, because it may have to leave the process for an answer that
    // the text could already hold.
    if (!duration && video && !platform.empty()) duration = remote_probe(article, platform);
    if (!duration && video) duration = 1;  // a video whose length is not known yet
    item.duration_sec = duration;

    item.title = strip_creator_prefix(article.title);
    item.url = article.url;
    item.cover_url = article.content ? cover_from_content(*article.content) : std::string();
    item.summary = summary;
    // Without an extractor the URL itself is the item id, the same result as an id rule that finds
    // nothing.
    item.platform_item_id = id_extractor ? id_extractor(article.url) : article.url;
    return item;
}

}  // namespace tarnwicket::fetchers
