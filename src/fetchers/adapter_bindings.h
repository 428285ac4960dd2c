#pragma once
// Where each platform's source class is bound to its adapter: one line per platform whose source
// exists. A platform without a line fails its fetches when its …_USE_REAL flag is 1.
#include <map>
#include <string>

#include "fetchers/adapters.h"

namespace tarnwicket::fetchers {

// The Article sources run by the shared adapters (user-list and single-input platforms).
const std::map<std::string, SourceBinding>& source_bindings();

// The platforms whose adapter converts with its own rules (Bilibili, Zhihu), as real sources.
const std::map<std::string, SourceFactory>& own_adapter_sources();

}  // namespace tarnwicket::fetchers
