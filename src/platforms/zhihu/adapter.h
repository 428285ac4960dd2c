#pragma once
// ZhihuFetcher's real path: readiness first (its refusal names the login), then the user source for
// one user, its Articles converted with Zhihu's own item ids (answer, article or video number) and
// without the remote length probe, kept in page order and cut to the limit.
#include <string>
#include <vector>

#include "fetchers/real_source.h"

namespace tarnwicket::platforms::zhihu {

class ZhihuSource : public fetchers::Source {
public:
    std::vector<fetchers::FetchedItem> fetch_recent(const std::string& uid, int limit) override;
};

}  // namespace tarnwicket::platforms::zhihu
