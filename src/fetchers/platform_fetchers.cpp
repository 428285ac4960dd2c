#include "fetchers/platform_fetchers.h"

#include <stdexcept>

#include "fetchers/mock_fetcher.h"
#include "shell/config.h"
#include "shell/logging.h"

namespace tarnwicket::fetchers {

std::string no_real_source_message(const std::string& platform) {
    return platform + " 平台暂不支持抓取：真实数据源尚未接入";
}

PlatformFetcher::PlatformFetcher(std::string platform, std::string flag, bool logs_mock, SourceFactory real_source,
                                 std::optional<bool> use_real)
    : Fetcher(std::move(platform)),
      flag_(std::move(flag)),
      logs_mock_(logs_mock),
      real_source_(std::move(real_source)),
      use_real_(use_real.value_or(shell::env_flag_is_one(flag_))) {}

std::vector<FetchedItem> PlatformFetcher::fetch_items(const std::string& account_id, int limit) {
    if (use_real_) {
        if (auto source = make_real_source(platform(), real_source_)) return source->fetch_recent(account_id, limit);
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

}  // namespace tarnwicket::fetchers
