#pragma once
// The ten platform fetchers. Each chooses between its platform's real source and the mock: given
// explicitly, or read from its …_USE_REAL flag when it is created (real only for exactly "1"). The
// registry creates one per fetch, so the flag is read at every fetch. In real mode a platform whose
// real source does not exist yet fails its fetch (no_real_source_message); the mock serves only in
// mock mode.
#include <optional>
#include <string>

#include "fetchers/fetcher.h"

namespace tarnwicket::fetchers {

// The error of a real-mode fetch on a platform without a real source. It names no login words, so the
// platform's login state is left alone.
std::string no_real_source_message(const std::string& platform);

class PlatformFetcher : public Fetcher {
public:
    PlatformFetcher(std::string platform, const char* flag, bool logs_mock, std::optional<bool> use_real);
    bool use_real() const { return use_real_; }
    const char* flag() const { return flag_; }

protected:
    std::vector<FetchedItem> fetch_items(const std::string& account_id, int limit) override;

private:
    const char* flag_;
    bool logs_mock_;
    bool use_real_;
};

#define TARNWICKET_PLATFORM_FETCHER(Name)                                       \
    class Name : public PlatformFetcher {                                       \
    public:                                                                     \
        explicit Name(std::optional<bool> use_real = std::nullopt);             \
    };

TARNWICKET_PLATFORM_FETCHER(BilibiliFetcher)
TARNWICKET_PLATFORM_FETCHER(XiaohongshuFetcher)
TARNWICKET_PLATFORM_FETCHER(DouyinFetcher)
TARNWICKET_PLATFORM_FETCHER(KuaishouFetcher)
TARNWICKET_PLATFORM_FETCHER(WeiboFetcher)
TARNWICKET_PLATFORM_FETCHER(ZhihuFetcher)
TARNWICKET_PLATFORM_FETCHER(XiaoyuzhouFetcher)
TARNWICKET_PLATFORM_FETCHER(YouTubeFetcher)
TARNWICKET_PLATFORM_FETCHER(TikTokFetcher)
TARNWICKET_PLATFORM_FETCHER(CCTVFetcher)

#undef TARNWICKET_PLATFORM_FETCHER

}  // namespace tarnwicket::fetchers
