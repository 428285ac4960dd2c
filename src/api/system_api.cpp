/*
 * Connects the HTTP routes for start-at-login and keep-awake to the system modules that do the
 * work. Handlers that switch something act first and then query the state again, so their answer
 * shows what the system now reports and not what was asked for. The keep-awake preference takes
 * another path: it is written to the settings and switches nothing here.
 */
#include "api/system_api.h"

#include "shell/settings.h"
#include "system/autostart.h"
#include "system/keepalive.h"

namespace tarnwicket::api {

namespace {

namespace keepalive = system::keepalive;
namespace autostart = system::autostart;

// modern_standby and external_displays are optional: when unset the key is left out altogether, so
// a client has to test for its presence and not for null.
ojson status_json(const system::KeepaliveStatus& s) {
    ojson j;
    j["os"] = s.os;
    j["supported"] = s.supported;
    j["sleep_blocked"] = s.sleep_blocked;
    j["lid_action"] = s.lid_action;
    j["lid_safe"] = s.lid_safe;
    if (s.modern_standby) j["modern_standby"] = *s.modern_standby;
    if (s.external_displays) j["external_displays"] = *s.external_displays;
    return j;
}

Response autostart_status(Request&) {
    auto s = autostart::status();
    return ok(ojson{{"platform", s.platform}, {"enabled", s.enabled}, {"executable", s.executable}});
}

// Shared by enable and disable. The action has already run when this is called, so is_enabled()
// reads the state after it, even when the outcome was a failure.
Response autostart_answer(const autostart::Outcome& o) {
    return ok(ojson{{"ok", o.ok}, {"message", o.message}, {"enabled", autostart::is_enabled()}});
}

Response autostart_enable(Request&) { return autostart_answer(autostart::enable()); }
Response autostart_disable(Request&) { return autostart_answer(autostart::disable()); }

// The stored preference is added here alone; the answers to enable and disable carry the bare
// status.
Response keepalive_get(Request&) {
    ojson j = status_json(keepalive::status());
    j["auto_start"] = keepalive::auto_start_setting();
    return ok(j);
}

// A refused switch is still a normal answer with ok false, beside the status read after the
// attempt.
Response keepalive_enable(Request&) {
    bool on = keepalive::enable();
    return ok(ojson{{"ok", on}, {"status", status_json(keepalive::status())}});
}

Response keepalive_disable(Request&) {
    keepalive::disable();
    return ok(ojson{{"ok", true}, {"status", status_json(keepalive::status())}});
}

// Stores the preference without starting or stopping keep-awake now. The field is required, and
// done() has to run before it is dereferenced.
Response keepalive_auto_start(Request& rq) {
    BodyReader r(rq.body());
    auto value = r.boolean("auto_start", true);
    r.done();
    shell::settings::update_partial(ojson{{"keepalive", {{"auto_start", *value}}}});
    return ok(ojson{{"auto_start", *value}});
}

Response keepalive_verify(Request&) {
    auto e = keepalive::verify();
    return ok(ojson{{"ok", e.ok}, {"command", e.command}, {"evidence", e.evidence}});
}

}  // namespace

void register_system_routes(Router& r) {
    r.get("/api/autostart/status", autostart_status);
    r.post("/api/autostart/enable", autostart_enable);
    r.post("/api/autostart/disable", autostart_disable);
    r.get("/api/keepalive", keepalive_get);
    r.post("/api/keepalive/enable", keepalive_enable);
    r.post("/api/keepalive/disable", keepalive_disable);
    r.put("/api/keepalive/auto_start", keepalive_auto_start);
    r.get("/api/keepalive/verify", keepalive_verify);
}

}  // namespace tarnwicket::api
