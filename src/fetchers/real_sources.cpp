#include <map>
#include <mutex>

#include "fetchers/adapters.h"
#include "fetchers/real_source.h"

namespace tarnwicket::fetchers {

namespace {

// One line per platform whose real source exists; the platform's source class is added beside it.
// Platforms missing here fail their fetches when their …_USE_REAL flag is 1.
const std::map<std::string, SourceFactory>& builtin_sources() {
    static const std::map<std::string, SourceFactory> table = adapter_sources();
    return table;
}

std::mutex g_mu;
std::map<std::string, SourceFactory> g_overrides;

}  // namespace

std::unique_ptr<Source> make_real_source(const std::string& platform) {
    {
        std::lock_guard lock(g_mu);
        if (auto it = g_overrides.find(platform); it != g_overrides.end()) return it->second();
    }
    const auto& table = builtin_sources();
    auto it = table.find(platform);
    return it == table.end() ? nullptr : it->second();
}

void set_real_source(const std::string& platform, SourceFactory factory) {
    std::lock_guard lock(g_mu);
    if (factory) g_overrides[platform] = std::move(factory);
    else g_overrides.erase(platform);
}

}  // namespace tarnwicket::fetchers
