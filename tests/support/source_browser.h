#pragma once
// What every browser-driven source test sets up before it runs a source against its fixture site.
#include <filesystem>
#include <string>

#include "support/test_env.h"

namespace tarnwicket::testing {

// Points the platform at `profile` (its <PLATFORM>_PROFILE_DIR), the system Chromium with the
// no-outside arguments, the fixture site's `host_map` and short fixed waits, all in `env`. Then pools a
// headless browser on that profile: the source asks the pool for its visible browser, and the pool
// hands out this one, as there is no display here.
void prepare_source_browser(EnvGuard& env, const std::string& platform, const std::filesystem::path& profile,
                            const std::string& host_map);

}  // namespace tarnwicket::testing
