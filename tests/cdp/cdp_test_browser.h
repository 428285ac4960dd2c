#pragma once
// Launching the browsers of the cdp tests: headless Debian Chromium with a temporary profile and the
// no-outside arguments, which these tests pass the way the client does, through the environment.
#include <chrono>
#include <memory>

#include "cdp/browser.h"
#include "support/test_env.h"

namespace tarnwicket::testing {

inline cdp::LaunchOptions test_launch_options() {
    cdp::LaunchOptions o;
    o.executable = "/usr/bin/chromium";
    o.headless = true;
    o.launch_timeout = std::chrono::seconds(30);
    o.command_timeout = std::chrono::seconds(15);
    return o;
}

inline std::shared_ptr<cdp::Browser> launch_test_browser(cdp::LaunchOptions o = test_launch_options()) {
    EnvGuard env;
    env.set("TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS);
    return cdp::Browser::launch(o);
}

}  // namespace tarnwicket::testing
