#include "fetchers/platform_fetchers.h"

#include <stdexcept>

#include "fetchers/mock_fetcher.h"
#include "fetchers/real_source.h"
#include "shell/config.h"
#include "shell/logging.h"

namespace tarnwicket::fetchers {

std::string no_real_source_message(const std::string& platform) {
    return platform + " 平台暂不支持抓取：真实数据源尚未接入";
}

PlatformFetcher::PlatformFetcher(std::string platform, const char* flag, bool logs_mock, std::optional<bool> use_real)
    : Fetcher(std::move(platform)),
      flag_(flag),
      logs_mock_(logs_mock),
      use_real_(use_real.value_or(shell::env_flag_is_one(flag))) {}

std::vector<FetchedItem> PlatformFetcher::fetch_items(const std::string& account_id, int limit) {
    if (use_real_) {
        if (auto source = make_real_source(platform())) return source->fetch_recent(account_id, limit);
        // Real mode never falls back to made-up items: they would land in the user's timeline as if
        // the creator had posted them. The fetch fails instead and the fetch log says why.
        throw std::runtime_error(no_real_source_message(platform()));
    }
    if (logs_mock_) {
        static const shell::Logger log = shell::get_logger("app.fetchers");
        log->info("{}: mock fetcher for uid={}", platform(), account_id);
    }
    return MockFetcher(platform()).fetch_recent(account_id, limit);
}

// The six platforms that need a login say when they are mocked; the public ones do not.
BilibiliFetcher::BilibiliFetcher(std::optional<bool> r) : PlatformFetcher("bilibili", "BILIBILI_USE_REAL", true, r) {}
XiaohongshuFetcher::XiaohongshuFetcher(std::optional<bool> r)
    : PlatformFetcher("xiaohongshu", "XHS_USE_REAL", true, r) {}
DouyinFetcher::DouyinFetcher(std::optional<bool> r) : PlatformFetcher("douyin", "DOUYIN_USE_REAL", true, r) {}
KuaishouFetcher::KuaishouFetcher(std::optional<bool> r) : PlatformFetcher("kuaishou", "KUAISHOU_USE_REAL", true, r) {}
WeiboFetcher::WeiboFetcher(std::optional<bool> r) : PlatformFetcher("weibo", "WEIBO_USE_REAL", true, r) {}
ZhihuFetcher::ZhihuFetcher(std::optional<bool> r) : PlatformFetcher("zhihu", "ZHIHU_USE_REAL", true, r) {}
XiaoyuzhouFetcher::XiaoyuzhouFetcher(std::optional<bool> r)
    : PlatformFetcher("xiaoyuzhou", "XIAOYUZHOU_USE_REAL", false, r) {}
YouTubeFetcher::YouTubeFetcher(std::optional<bool> r) : PlatformFetcher("youtube", "YOUTUBE_USE_REAL", false, r) {}
TikTokFetcher::TikTokFetcher(std::optional<bool> r) : PlatformFetcher("tiktok", "TIKTOK_USE_REAL", false, r) {}
CCTVFetcher::CCTVFetcher(std::optional<bool> r) : PlatformFetcher("cctv", "CCTV_USE_REAL", false, r) {}

}  // namespace tarnwicket::fetchers
