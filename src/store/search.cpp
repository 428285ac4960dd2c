#include "store/search.h"

#include <algorithm>
#include <optional>

#include "store/db.h"
#include "util/escape.h"
#include "util/text.h"

namespace tarnwicket::store {

namespace {

// How much of the newest timeline a search reads directly before it turns to the index: enough for
// common words to fill a page from the newest items alone, little enough that a rare word's search
// still answers at once (the index then finds its few items cheaply).
constexpr size_t RECENT_SCAN_MAX_ROWS = 1000;
constexpr size_t RECENT_SCAN_MAX_BYTES = 1024 * 1024;
constexpr size_t RECENT_SCAN_PAGE = 500;
// A word held by more than one in this many of the newest items is checked on the rows, not looked up.
constexpr size_t COMMON_WORD_SHARE = 20;

// Snippet window, in characters.
constexpr size_t SNIPPET_BEFORE = 24;
constexpr size_t SNIPPET_LENGTH = 120;

// The first character after the largest code point: an upper bound for every term beginning with a prefix.
const std::string AFTER_ALL_CHARACTERS = "\xF4\x8F\xBF\xBF";

size_t seq_len(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i], or 1 for a stray byte.
size_t char_len(std::string_view s, size_t i) {
    size_t n = seq_len(static_cast<unsigned char>(s[i]));
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if (!is_continuation(static_cast<unsigned char>(s[i + k]))) return 1;
    return n;
}

char32_t fold_two_byte(char32_t cp) {
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
    if (cp >= 0x100 && cp <= 0x17F) {
        if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149 || cp == 0x17F) return cp;
        if (cp == 0x178) return 0xFF;
        bool odd_upper = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
        if (odd_upper) return (cp % 2 == 1) ? cp + 1 : cp;
        return (cp % 2 == 0) ? cp + 1 : cp;
    }
    if (cp == 0x386) return 0x3AC;
    if (cp >= 0x388 && cp <= 0x38A) return cp + 0x25;
    if (cp == 0x38C) return 0x3CC;
    if (cp == 0x38E || cp == 0x38F) return cp + 0x3F;
    if ((cp >= 0x391 && cp <= 0x3A1) || (cp >= 0x3A3 && cp <= 0x3AB)) return cp + 0x20;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
    return cp;
}

// Whether some other character folds onto one of this text's characters, so that a byte search must
// run on folded text (Latin, Greek and Cyrillic letters and full-width Latin; never CJK or digits).
bool has_cased_letters(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
        if (b >= 0xC3 && b <= 0xC5) return true;
        if (b >= 0xCE && b <= 0xD1) return true;
        if (b == 0xEF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0xBC ||
                                               static_cast<unsigned char>(s[i + 1]) == 0xBD))
            return true;
    }
    return false;
}

bool is_blank_at(std::string_view s, size_t i, size_t& len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\f' || b == '\v') {
        len = 1;
        return true;
    }
    if (s.substr(i, 2) == "\xC2\xA0") {  // no-break space
        len = 2;
        return true;
    }
    if (s.substr(i, 3) == "\xE3\x80\x80") {  // ideographic space
        len = 3;
        return true;
    }
    return false;
}

// A snippet is one line: its line breaks and tabs read as blanks.
void append_escaped(std::string& out, std::string_view s) {
    std::string flat(s);
    for (char& ch : flat)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    util::append_escaped_html(out, flat, util::Apostrophe::decimal);
}

// One item's three texts, folded on demand.
struct Texts {
    const std::string* fields[3];
    std::optional<std::string> folded[3];
    const std::string& get(int f, bool fold) {
        if (!fold) return *fields[f];
        if (!folded[f]) folded[f] = search_fold(*fields[f]);
        return *folded[f];
    }
};

struct Query {
    std::vector<std::string> terms;
    bool fold = false;  // some term has cased letters
    std::vector<std::string> long_terms;
    std::vector<std::string> short_terms;
    // Of the rows read so far, how many held each term: how common the term is, for the index's plan.
    mutable std::vector<size_t> rows_holding;
    mutable size_t rows_read = 0;
};

Query make_query(const std::string& q) {
    Query out;
    out.terms = search_terms(q);
    for (const auto& t : out.terms) {
        out.fold |= has_cased_letters(t);
        (util::utf8_length(t) >= 3 ? out.long_terms : out.short_terms).push_back(t);
    }
    return out;
}

// Whether every term stands in one of the texts; also how many terms each text holds.
bool holds_all(const Query& q, Texts& t, int counts[3]) {
    counts[0] = counts[1] = counts[2] = 0;
    bool all = true;
    if (q.rows_holding.size() != q.terms.size()) q.rows_holding.assign(q.terms.size(), 0);
    ++q.rows_read;
    for (size_t k = 0; k < q.terms.size(); ++k) {
        const auto& term = q.terms[k];
        bool found = false;
        for (int f = 0; f < 3; ++f) {
            if (t.get(f, q.fold).find(term) != std::string::npos) {
                ++counts[f];
                found = true;
            }
        }
        if (found) ++q.rows_holding[k];
        all &= found;
    }
    return all;
}

// The text that shows the most words; a tie prefers the summary, then the transcript, then the title
// (the title is shown beside the excerpt anyway).
int snippet_field(const int counts[3]) {
    int best = 1;
    for (int f : {2, 0})
        if (counts[f] > counts[best]) best = f;
    return best;
}

// Checks the item against the query (the index may hold words a row no longer has: a row replaced by
// another client's INSERT OR REPLACE keeps its old entries) and adds it with its excerpt.
bool take_if_match(const Query& q, ItemOut&& item, std::vector<SearchHit>& out) {
    Texts t{{&item.title, &item.summary, &item.transcript_text}, {}};
    int counts[3];
    if (!holds_all(q, t, counts)) return false;
    int f = snippet_field(counts);
    SearchHit hit;
    hit.snippet = search_snippet(*t.fields[f], q.terms);
    hit.item = std::move(item);
    out.push_back(std::move(hit));
    return true;
}

std::string fts_phrase(const std::string& term) {
    std::string p = "\"";
    for (char ch : term) {
        if (ch == '"') p += '"';
        p += ch;
    }
    return p + "\"";
}

// The newest items of the timeline under the filter, read page by page. True when the answer is
// complete: the page is full, or every candidate was read.
bool search_recent(Connection& c, const Query& q, bool unread_only, int64_t limit, const TimelineFilter& filter,
                   std::vector<SearchHit>& out) {
    size_t rows = 0, bytes = 0;
    std::optional<int64_t> before;
    while (rows < RECENT_SCAN_MAX_ROWS && bytes < RECENT_SCAN_MAX_BYTES) {
        auto page = list_timeline_page(c, unread_only, RECENT_SCAN_PAGE, filter, before);
        if (!page || page->empty()) return true;
        for (auto& item : *page) {
            ++rows;
            bytes += item.title.size() + item.summary.size() + item.transcript_text.size();
            before = item.id;
            take_if_match(q, std::move(item), out);
            if (static_cast<int64_t>(out.size()) >= limit) return true;
        }
        if (page->size() < RECENT_SCAN_PAGE) return true;
    }
    return false;
}

// The index's candidates under the filter, in timeline order, each checked against the whole query.
void search_index(Connection& c, const Query& q, bool unread_only, int64_t limit, const TimelineFilter& filter,
                  std::vector<SearchHit>& out) {
    std::string sql = "SELECT i.id FROM items AS i CROSS JOIN accounts AS a ON a.id = i.account_id WHERE i.id IN ";
    std::vector<std::string> args;
    bool first = true;
    auto add_set = [&](const char* set_sql) {
        sql += first ? "" : "AND i.id IN ";
        sql += set_sql;
        first = false;
    };
    if (!q.long_terms.empty()) {
        // Every long word in one query of the trigram index, each as a quoted phrase: nothing the user
        // types is read as query syntax.
        std::string match;
        for (const auto& t : q.long_terms) match += (match.empty() ? "" : " ") + fts_phrase(t);
        add_set("(SELECT rowid FROM items_fts WHERE items_fts MATCH ?) ");
        args.push_back(match);
    }
    // Each short word: the items in which it begins an indexed trigram, so that two characters standing
    // apart are not taken for the word. Reading a common word's entries costs far more than checking it
    // on the rows, so of the words that were common among the newest items only the rarest is looked up.
    std::vector<const std::string*> looked_up;
    const std::string* rarest = nullptr;
    size_t rarest_rows = 0;
    for (const auto& t : q.short_terms) {
        size_t k = static_cast<size_t>(std::find(q.terms.begin(), q.terms.end(), t) - q.terms.begin());
        size_t held = k < q.rows_holding.size() ? q.rows_holding[k] : 0;
        if (held * COMMON_WORD_SHARE <= q.rows_read) looked_up.push_back(&t);
        else if (!rarest || held < rarest_rows) rarest = &t, rarest_rows = held;
    }
    if (looked_up.empty() && q.long_terms.empty() && rarest) looked_up.push_back(rarest);
    for (const auto* tp : looked_up) {
        const std::string& t = *tp;
        add_set("(SELECT doc FROM items_fts_terms WHERE term >= ? AND term < ?) ");
        args.push_back(t);
        args.push_back(t + AFTER_ALL_CHARACTERS);
    }
    if (unread_only) sql += "AND i.is_read = 0 ";
    sql += filter_sql(filter);
    sql += "ORDER BY i.published_ts DESC, i.id DESC";
    auto ids = c.prepare(sql);
    int idx = 1;
    for (const auto& arg : args) ids.bind(idx++, arg);
    bind_filter(ids, idx, filter);
    while (static_cast<int64_t>(out.size()) < limit && ids.step())
        if (auto item = find_item(c, ids.int_at(0))) take_if_match(q, std::move(*item), out);
}

}  // namespace

std::string search_fold(const std::string& text) {
    std::string out = text;
    for (size_t i = 0; i < out.size();) {
        unsigned char b = static_cast<unsigned char>(out[i]);
        size_t n = char_len(out, i);
        if (n == 1) {
            if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + 32);
        } else if (n == 2) {
            char32_t cp = (static_cast<char32_t>(b & 0x1F) << 6) | (static_cast<unsigned char>(out[i + 1]) & 0x3F);
            char32_t f = fold_two_byte(cp);
            if (f != cp && f >= 0x80 && f < 0x800) {
                out[i] = static_cast<char>(0xC0 | (f >> 6));
                out[i + 1] = static_cast<char>(0x80 | (f & 0x3F));
            }
        } else if (n == 3 && b == 0xEF) {
            char32_t cp = (static_cast<char32_t>(b & 0x0F) << 12) |
                          (static_cast<char32_t>(static_cast<unsigned char>(out[i + 1]) & 0x3F) << 6) |
                          (static_cast<unsigned char>(out[i + 2]) & 0x3F);
            if (cp >= 0xFF21 && cp <= 0xFF3A) {
                char32_t f = cp + 0x20;
                out[i + 1] = static_cast<char>(0x80 | ((f >> 6) & 0x3F));
                out[i + 2] = static_cast<char>(0x80 | (f & 0x3F));
            }
        }
        i += n;
    }
    return out;
}

std::vector<std::string> search_terms(const std::string& query) {
    std::vector<std::string> raw;
    std::string_view s(query);
    size_t i = 0;
    while (i < s.size() && raw.size() < SEARCH_MAX_TERMS) {
        size_t blank = 0;
        if (is_blank_at(s, i, blank)) {
            i += blank;
            continue;
        }
        std::string word;
        if (s[i] == '"') {
            size_t close = s.find('"', i + 1);
            size_t stop = close == std::string_view::npos ? s.size() : close;
            word = std::string(s.substr(i + 1, stop - i - 1));
            i = close == std::string_view::npos ? s.size() : close + 1;
        } else {
            size_t start = i;
            while (i < s.size() && s[i] != '"' && !is_blank_at(s, i, blank)) i += char_len(s, i);
            word = std::string(s.substr(start, i - start));
        }
        word = util::trim(word);
        if (word.empty() || !util::is_valid_utf8(word)) continue;
        word = search_fold(word);
        if (std::find(raw.begin(), raw.end(), word) == raw.end()) raw.push_back(std::move(word));
    }
    return raw;
}

std::string search_snippet(const std::string& text, const std::vector<std::string>& terms) {
    bool fold = false;
    for (const auto& t : terms) fold |= has_cased_letters(t);
    const std::string folded = fold ? search_fold(text) : std::string();
    const std::string& hay = fold ? folded : text;

    std::vector<const std::string*> by_length;
    for (const auto& t : terms)
        if (!t.empty()) by_length.push_back(&t);
    std::sort(by_length.begin(), by_length.end(), [](auto* a, auto* b) { return a->size() > b->size(); });

    size_t first = std::string::npos;
    for (const auto* t : by_length) first = std::min(first, hay.find(*t));
    if (first == std::string::npos) return {};

    // Back up SNIPPET_BEFORE characters, then run SNIPPET_LENGTH characters on (a match that crosses the
    // end is finished).
    size_t begin = first;
    for (size_t k = 0; k < SNIPPET_BEFORE && begin > 0; ++k) {
        --begin;
        while (begin > 0 && is_continuation(static_cast<unsigned char>(text[begin]))) --begin;
    }
    std::string out;
    if (begin > 0) out += "…";
    size_t i = begin, chars = 0;
    while (i < text.size() && chars < SNIPPET_LENGTH) {
        const std::string* hit = nullptr;
        for (const auto* t : by_length)
            if (hay.compare(i, t->size(), *t) == 0) {
                hit = t;
                break;
            }
        if (hit) {
            out += "<mark>";
            append_escaped(out, std::string_view(text).substr(i, hit->size()));
            out += "</mark>";
            chars += util::utf8_length(*hit);
            i += hit->size();
            continue;
        }
        size_t n = char_len(text, i);
        append_escaped(out, std::string_view(text).substr(i, n));
        i += n;
        ++chars;
    }
    if (i < text.size()) out += "…";
    return out;
}

std::vector<SearchHit> search_items(const std::string& query, bool unread_only, int64_t limit,
                                    const TimelineFilter& filter) {
    Query q = make_query(query);
    if (q.terms.empty() || limit <= 0) return {};
    return read([&](Connection& c) {
        std::vector<SearchHit> out;
        if (search_recent(c, q, unread_only, limit, filter, out)) return out;
        out.clear();
        search_index(c, q, unread_only, limit, filter, out);
        return out;
    });
}

}  // namespace tarnwicket::store
