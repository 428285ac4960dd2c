#pragma once
// Reading the author of a Douyin page that no address rule recognises (a video page, a short link): the
// page is opened in the user's logged-in Douyin browser and the author is the account id (sec_uid) the
// page mentions most often, named after the nickname that sits nearest to those mentions.
#include <optional>
#include <string>
#include <vector>

#include "fetchers/article.h"

namespace tarnwicket::platforms::douyin {

inline constexpr const char* SEC_UID_PREFIX = "MS4wLjABAAAA";

// Every sec_uid occurrence in the page, in page order: the prefix and 20 or more id characters (letters,
// digits, '_' and '-'), each as long as it runs.
std::vector<std::string> find_sec_uids(const std::string& html);
// The most frequent one (on a tie, the one that occurs first); nothing when there is none.
std::optional<std::string> most_frequent_sec_uid(const std::string& html);
// The nickname nearest to the id's occurrences (600 characters either side), most often nearest winning;
// without any, the page's first nickname; empty when the page has none.
std::string find_nickname_near(const std::string& html, const std::string& sec_uid);

struct DouyinPageAuthor {
    std::string sec_uid;
    std::string name;
};

// The streamed data of a note page: `self.__pace_f.push([1,"…"])` calls whose string holds the note
// record. `desc` is empty and `published_at` absent when no payload holds both "desc": and
// "createTime":; a createTime outside (1e9, 1e11) seconds is no time.
struct NoteMetadata {
    std::string desc;
    std::optional<fetchers::DateTime> published_at;  // Asia/Shanghai
};
NoteMetadata extract_note_metadata(const std::string& html);

// Gallery photos carry this in their URL; thumbnails of related posts do not.
inline constexpr const char* NOTE_IMAGE_MARKER = "tplv-dy-aweme-images";

// The same photo is served in several sizes: the key of a photo is the leading letters and digits of
// the path segment after a segment beginning "tos-cn-i-", else the whole URL.
std::string note_image_hash(const std::string& url);

// What a note's detail page shows: its title (the title element without the " - 抖音" tail), its
// gallery (every img whose src, or data-src without src, holds the marker, in document order, "//" made
// https, one per image hash) and its streamed description and time.
struct NotePage {
    std::string title;
    std::vector<std::string> photos;
    NoteMetadata meta;
};
NotePage read_note_page(const std::string& html);

// Opens `url` in the pooled headless Douyin browser, under the Douyin platform lock so that a running
// Douyin fetch is never driven at the same time. Nothing when there is no browser, no author or any
// error (logged "douyin resolve failed: ...").
std::optional<DouyinPageAuthor> read_douyin_page(const std::string& url);

}  // namespace tarnwicket::platforms::douyin
