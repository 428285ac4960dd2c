#pragma once
// The deterministic mock source: the whole pipeline (store, timeline, transcripts, cloud push) runs on
// it without browsers or network. Ids, titles, addresses and lengths depend only on (platform,
// account, index); only the publication times move with the clock, so fetching the same account again
// brings no new rows unless the limit grew.
#include <chrono>
#include <functional>

#include "fetchers/fetcher.h"

namespace tarnwicket::fetchers {

class MockFetcher : public Fetcher {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `now` stands in for the wall clock (tests); empty means the system clock.
    explicit MockFetcher(std::string platform, Clock now = {}) : Fetcher(std::move(platform)), now_(std::move(now)) {}

protected:
    std::vector<FetchedItem> fetch_items(const std::string& account_id, int limit) override;

private:
    Clock now_;
};

}  // namespace tarnwicket::fetchers
