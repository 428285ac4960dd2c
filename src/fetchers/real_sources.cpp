/*
 * Makes real sources from a process-wide table of replacement factories, falling back to the
 * platform's own factory; one mutex guards the table.
 */
#include <map>
#include <mutex>

#include "fetchers/real_source.h"

namespace tarnwicket::fetchers {

namespace {

std::mutex g_mu;
std::map<std::string, SourceFactory> g_overrides;

}  // namespace

std::unique_ptr<Source> make_real_source(const std::string& platform, const SourceFactory& own) {
    {
        std::lock_guard lock(g_mu);
        // The replacement runs with g_mu held, so it must not call make_real_source or
        // set_real_source itself.
        if (auto it = g_overrides.find(platform); it != g_overrides.end()) return it->second();
    }
    return own ? own() : nullptr;
}

void set_real_source(const std::string& platform, SourceFactory factory) {
    std::lock_guard lock(g_mu);
    if (factory) g_overrides[platform] = std::move(factory);
    else g_overrides.erase(platform);
}

}  // namespace tarnwicket::fetchers
