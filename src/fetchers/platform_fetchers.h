#pragma once
// The fetcher every platform is served by. It chooses between the platform's real source and the
// mock: given explicitly, or read from the platform's …_USE_REAL flag when it is created (real only
// for exactly "1"). The platform registry creates one per fetch, so the flag is read at every fetch.
// In real mode a platform whose real source does not exist yet fails its fetch
// (no_real_source_message); the mock serves only in mock mode.
#include <optional>
#include <string>

#include "fetchers/fetcher.h"
#include "fetchers/real_source.h"

namespace tarnwicket::fetchers {

// The error of a real-mode fetch on a platform without a real source. It names no login words, so the
// platform's login state is left alone.
std::string no_real_source_message(const std::string& platform);

class PlatformFetcher : public Fetcher {
public:
    // `real_source` makes the platform's own source; empty (or returning null) while it has none. `logs_mock`: the platform says when it is mocked.
    PlatformFetcher(std::string platform, std::string flag, bool logs_mock, SourceFactory real_source,
                    std::optional<bool> use_real = std::nullopt);
    bool use_real() const { return use_real_; }
    const std::string& flag() const { return flag_; }

protected:
    std::vector<FetchedItem> fetch_items(const std::string& account_id, int limit) override;

private:
    std::string flag_;
    bool logs_mock_;
    SourceFactory real_source_;
    bool use_real_;
};

}  // namespace tarnwicket::fetchers
