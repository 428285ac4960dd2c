#include "fetchers/mock_fetcher.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/hosts.h"
#include "util/text.h"
#include "util/time.h"

namespace tarnwicket::fetchers {

namespace {

// Tests that watch a run's progress from the UI need fetches that take a moment; the mock source then
// waits this long per account. Only the mock source reads it, and only while it is set.
std::chrono::milliseconds test_delay() {
    const char* v = std::getenv("TARNWICKET_TEST_MOCK_FETCH_DELAY_MS");
    if (!v || !*v) return std::chrono::milliseconds(0);
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    if (*end != '\0' || ms <= 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::min(ms, 60000L));
}

}  // namespace

std::vector<FetchedItem> MockFetcher::fetch_items(const std::string& account_id, int limit) {
    using namespace std::chrono;
    if (auto d = test_delay(); d.count() > 0) std::this_thread::sleep_for(d);
    const auto now = now_ ? now_() : system_clock::now();  // one clock reading for the whole batch
    const std::string& p = platform();
    const std::string example = shell::host("mock.example");
    const std::string images = shell::host("mock.placeholder_image");
    const std::string source_prefix = p + ":" + account_id + ":";
    const std::string title_prefix = "[" + p + "] " + account_id + " 模拟内容 #";
    const std::string url_prefix = example + "/" + p + "/" + account_id + "/";

    std::vector<FetchedItem> out;
    out.reserve(static_cast<size_t>(limit));
    for (int i = 0; i < limit; ++i) {
        std::string id = util::md5_hex(source_prefix + std::to_string(i)).substr(0, 12);
        FetchedItem item;
        item.title = title_prefix + std::to_string(i + 1);
        item.url = url_prefix + id;
        item.cover_url = images + "/seed/" + id + "/360/240";
        item.duration_sec = 60 + 30LL * i;
        item.published_at = util::iso_utc(now - hours(6) * i);
        item.platform_item_id = std::move(id);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace tarnwicket::fetchers
