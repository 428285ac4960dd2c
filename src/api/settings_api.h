#pragma once
// The user settings as the UI sees and changes them: the redacted view, speech recognition, working
// hours, and the browser used for fetching.
#include "api/router.h"

namespace tarnwicket::api {

void register_settings_routes(Router& r);

}  // namespace tarnwicket::api
