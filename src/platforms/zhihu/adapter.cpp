#include "platforms/zhihu/adapter.h"

#include "fetchers/adapters.h"
#include "login/login_checker.h"
#include "platforms/zhihu/browser.h"
#include "platforms/zhihu/source.h"
#include "shell/logging.h"

namespace tarnwicket::platforms::zhihu {

namespace {

const shell::Logger& log() {
    static const shell::Logger l = shell::get_logger("app.fetchers");
    return l;
}

}  // namespace

std::vector<fetchers::FetchedItem> ZhihuSource::fetch_recent(const std::string& uid, int limit) {
    auto [ready, message] = check_zhihu_ready();
    if (!ready)
        throw fetchers::SourceNotReady("zhihu not ready: " + message + ". Run: " + login::get_login_command("zhihu"));
    ZhihuUserGenerator source({uid});
    log()->info("zhihu real fetch: uid={} limit={}", uid, limit);
    std::vector<fetchers::FetchedItem> items;
    for (const auto& a : source.fetch_articles()) {
        if (items.size() >= static_cast<size_t>(limit < 0 ? 0 : limit)) break;
        items.push_back(fetchers::article_to_item(a, zhihu_item_id));
    }
    log()->info("zhihu real fetch returned {} items for uid={}", items.size(), uid);
    return items;
}

}  // namespace tarnwicket::platforms::zhihu
