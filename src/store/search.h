#pragma once
// Full-text search over the timeline: every item whose title, summary or transcript holds each of the
// query's words, newest first like the timeline, with a marked excerpt of where they stand.
#include <cstdint>
#include <string>
#include <vector>

#include "store/subscriptions.h"

namespace tarnwicket::store {

inline constexpr size_t SEARCH_QUERY_MAX_CHARS = 200;
inline constexpr size_t SEARCH_MAX_TERMS = 16;

struct SearchHit {
    ItemOut item;
    // HTML: the matched words inside <mark>…</mark>, every other character escaped.
    std::string snippet;
};

// The words of a query: blank-separated, a double-quoted run counts as one word (blanks kept), case
// folded, duplicates dropped, at most SEARCH_MAX_TERMS. Empty when the query holds no word.
std::vector<std::string> search_terms(const std::string& query);

// Items under `filter` holding every word of `query` (in any of the three texts), in timeline order. An empty word
// list gives no items.
std::vector<SearchHit> search_items(const std::string& query, bool unread_only = false, int64_t limit = 100,
                                    const TimelineFilter& filter = {});

// The excerpt of one text around the first of the words, with every word marked. `terms` as returned
// by search_terms. Empty when the text holds none of them.
std::string search_snippet(const std::string& text, const std::vector<std::string>& terms);

// Case folding as the index does it, for the letters that keep their encoded length (Latin, Greek,
// Cyrillic, full-width Latin): byte offsets of the folded text are those of the original.
std::string search_fold(const std::string& text);

}  // namespace tarnwicket::store
