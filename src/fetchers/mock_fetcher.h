#pragma once
// The deterministic mock source: the whole pipeline (store, timeline, transcripts, cloud push) runs on
// it without browsers or network. Ids, titles, addresses and lengths depend only on (platform,
// account, index); only the publication times move with the clock, so fetching the same account again
// brings no new rows unless the limit grew.
#include "fetchers/fetcher.h"

namespace tarnwicket::fetchers {

class MockFetcher : public Fetcher {
public:
    explicit MockFetcher(std::string platform) : Fetcher(std::move(platform)) {}

protected:
    std::vector<FetchedItem> fetch_items(const std::string& account_id, int limit) override;
};

}  // namespace tarnwicket::fetchers
