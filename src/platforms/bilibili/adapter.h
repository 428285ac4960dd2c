#pragma once
// BilibiliFetcher's real path: runs the uploader source in daily mode, converts its Articles with
// Bilibili's own rules (canonical /video/<id>/ address, BV or av id, no placeholder length) and fills
// missing lengths from the view API.
#include <string>
#include <vector>

#include "fetchers/real_source.h"
#include "fetchers/article.h"

namespace tarnwicket::platforms::bilibili {

// Pause after every view-API request, successful or not, before TARNWICKET_PAUSE_SCALE.
inline constexpr double BILIBILI_ENRICH_PAUSE_SEC = 0.2;
inline constexpr int BILIBILI_VIEW_API_TIMEOUT_SEC = 5;
inline constexpr const char* BILIBILI_VIEW_API_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

// One Article as Bilibili's item: canonical URL on the web host, the BV (else av) id, the title without
// the creator prefix, the first img of the content as cover, the length from the Article or its summary.
fetchers::FetchedItem bilibili_article_to_item(const fetchers::Article& article);

// Asks the view API for the length of every BV item whose length is missing or a placeholder (<= 1).
void enrich_bilibili_durations(std::vector<fetchers::FetchedItem>& items);

class BilibiliSource : public fetchers::Source {
public:
    std::vector<fetchers::FetchedItem> fetch_recent(const std::string& mid, int limit) override;
};

}  // namespace tarnwicket::platforms::bilibili
