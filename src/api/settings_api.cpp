#include "api/settings_api.h"

#include <filesystem>

#include "browser/browser_detect.h"
#include "shell/settings.h"
#include "util/text.h"

namespace tarnwicket::api {

namespace {

namespace settings = shell::settings;

// Applies `patch` under `section` (absent fields keep their values); an empty patch changes nothing.
Response update_section(const std::string& section, const ojson& patch) {
    if (!patch.empty()) settings::update_partial(ojson{{section, patch}});
    return ok(settings::redacted_view());
}

Response get_settings(Request&) { return ok(settings::redacted_view()); }

Response put_asr(Request& rq) {
    BodyReader r(rq.body(json::object()));
    auto mode = r.str("mode", false);
    auto provider = r.str("provider", false);
    auto api_key = r.str("api_key", false);
    auto language = r.str("language", false);
    auto auto_run = r.boolean("auto_run", false);
    r.done();
    ojson patch = ojson::object();
    if (mode) patch["mode"] = *mode;
    if (provider) patch["provider"] = *provider;
    // The view never shows the key, so the UI sends it only when typed; an empty text clears it.
    if (api_key) patch["api_key"] = *api_key;
    if (language) patch["language"] = *language;
    if (auto_run) patch["auto_run"] = *auto_run;
    return update_section("asr", patch);
}

Response put_schedule(Request& rq) {
    BodyReader r(rq.body(json::object()));
    auto enabled = r.boolean("enabled", false);
    // Hour ranges are the settings store's rule (answered 400 with its message), not the record's.
    auto start_hour = r.integer("start_hour", false);
    auto end_hour = r.integer("end_hour", false);
    r.done();
    ojson patch = ojson::object();
    if (enabled) patch["enabled"] = *enabled;
    if (start_hour) patch["start_hour"] = *start_hour;
    if (end_hour) patch["end_hour"] = *end_hour;
    return update_section("schedule", patch);
}

Response detect_browsers(Request&) {
    auto doc = settings::load();
    std::string current;
    if (doc.contains("browser_path") && doc["browser_path"].is_string()) current = doc["browser_path"].get<std::string>();
    ojson out;
    out["detected"] = browser::to_json(browser::detect_chromium_browsers());
    out["current"] = current;
    return ok(out);
}

Response put_browser(Request& rq) {
    BodyReader r(rq.body(json::object()));
    auto given = r.str("browser_path", false);
    r.done();
    std::string bp = util::trim(given.value_or(""));
    if (!bp.empty()) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::u8path(bp), ec)) throw HttpError(400, "路径不存在: " + bp);
    }
    // Empty: find Chrome automatically at the next launch. Running browsers keep theirs.
    settings::update_partial(ojson{{"browser_path", bp}});
    return ok(settings::redacted_view());
}

}  // namespace

void register_settings_routes(Router& r) {
    r.get("/api/settings", get_settings);
    r.put("/api/settings/asr", put_asr);
    r.put("/api/settings/schedule", put_schedule);
    r.get("/api/browsers/detect", detect_browsers);
    r.put("/api/settings/browser", put_browser);
}

}  // namespace tarnwicket::api
