/*
 * Maps platform ids to new fetchers by exact, case-sensitive comparison; the supported-id check
 * reads the header's array, while creation follows its own chain of branches.
 */
#include "fetchers/registry.h"

#include "fetchers/platform_fetchers.h"
#include "util/errors.h"

namespace tarnwicket::fetchers {

bool is_supported_platform(std::string_view platform) {
    for (auto p : SUPPORTED_PLATFORMS)
        if (p == platform) return true;
    return false;
}

// A new platform needs both a branch here and an entry in SUPPORTED_PLATFORMS: with the entry
// alone, is_supported_platform returns true but this throws.
std::unique_ptr<Fetcher> get_fetcher(const std::string& platform) {
    if (platform == "bilibili") return std::make_unique<BilibiliFetcher>();
    if (platform == "xiaohongshu") return std::make_unique<XiaohongshuFetcher>();
    if (platform == "douyin") return std::make_unique<DouyinFetcher>();
    if (platform == "kuaishou") return std::make_unique<KuaishouFetcher>();
    if (platform == "weibo") return std::make_unique<WeiboFetcher>();
    if (platform == "zhihu") return std::make_unique<ZhihuFetcher>();
    if (platform == "xiaoyuzhou") return std::make_unique<XiaoyuzhouFetcher>();
    if (platform == "youtube") return std::make_unique<YouTubeFetcher>();
    if (platform == "tiktok") return std::make_unique<TikTokFetcher>();
    if (platform == "cctv") return std::make_unique<CCTVFetcher>();
    // An empty id or one in another case, such as "YouTube", also ends here.
    throw InvalidValue("Unsupported platform: " + platform);
}

}  // namespace tarnwicket::fetchers
