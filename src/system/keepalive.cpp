/*
 * Puts one lock and one error policy around a system's keep-awake backend, and offers the
 * process-wide instance through free functions. Calls go from the keepalive functions to
 * process_state, on to KeepAwake and from there to the backend. Switching and reading the active
 * state take the lock, while the slower probes run outside it so that they do not hold up a
 * switch. Exceptions from enable, disable and verify end here as a log line plus, where there is a
 * result, a failed one.
 */
#include "system/keepalive.h"

#include "shell/logging.h"
#include "shell/settings.h"
#include "util/exit_hooks.h"

namespace tarnwicket::system {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.keepalive");
    return l;
}

// Stands in where there is no mechanism, so callers need no null check: enable logs and refuses,
// the state is off, and the lid action is unknown.
class UnsupportedKeepalive : public KeepaliveBackend {
public:
    explicit UnsupportedKeepalive(std::string os) : os_(std::move(os)) {}
    std::string os() const override { return os_; }
    bool supported() const override { return false; }
    bool enable() override {
        log()->warn("keepalive: unsupported OS {}", os_);
        return false;
    }
    void disable() override {}
    bool is_active() override { return false; }
    std::string lid_action() override { return "unknown"; }
    KeepaliveEvidence verify(bool) override { return {false, "", "unsupported OS"}; }

private:
    std::string os_;
};

}  // namespace

std::unique_ptr<KeepaliveBackend> make_unsupported_keepalive_backend(std::string os) {
    return std::make_unique<UnsupportedKeepalive>(std::move(os));
}

KeepAwake::KeepAwake(std::unique_ptr<KeepaliveBackend> backend) : backend_(std::move(backend)) {}

bool KeepAwake::enable() {
    std::lock_guard lock(mu_);
    try {
        return backend_->enable();
    } catch (const std::exception& e) {
        log()->error("keepalive enable failed: {}", e.what());
        return false;
    }
}

void KeepAwake::disable() {
    std::lock_guard lock(mu_);
    try {
        backend_->disable();
    } catch (const std::exception& e) {
        log()->warn("keepalive disable failed: {}", e.what());
    }
}

bool KeepAwake::is_active() {
    std::lock_guard lock(mu_);
    return backend_->is_active();
}

std::string KeepAwake::lid_action() { return backend_->lid_action(); }

// Must not hold mu_ itself: is_active locks it, and std::mutex is not recursive. The fields are
// therefore gathered one after another, not as a single snapshot.
KeepaliveStatus KeepAwake::status() {
    KeepaliveStatus s;
    s.lid_action = lid_action();
    s.os = backend_->os();
    s.supported = backend_->supported();
    s.sleep_blocked = is_active();
    s.lid_safe = s.lid_action == "do_nothing";
    backend_->fill_probes(s);
    return s;
}

KeepaliveEvidence KeepAwake::verify() {
    // Read under the lock, which is released before the backend runs its check; the state may
    // change while that check is in progress.
    const bool active = is_active();
    try {
        return backend_->verify(active);
    } catch (const std::exception& e) {
        log()->warn("verify failed: {}", e.what());
        return {false, "", std::string("verify error: ") + e.what()};
    }
}

namespace keepalive {

KeepAwake& process_state() {
    static KeepAwake* state = [] {
        auto* s = new KeepAwake(make_system_keepalive_backend());
        // Registered inside the static's initialiser, which runs once even when several threads
        // make the first call, so there is one hook for the one state.
        util::register_exit_hook("keepalive", [s] { s->disable(); });
        return s;
    }();
    return *state;
}

bool enable() { return process_state().enable(); }
void disable() { process_state().disable(); }
bool is_active() { return process_state().is_active(); }
std::string lid_action() { return process_state().lid_action(); }
KeepaliveStatus status() { return process_state().status(); }
KeepaliveEvidence verify() { return process_state().verify(); }

bool auto_start_setting() {
    const auto doc = shell::settings::load();
    auto section = doc.find("keepalive");
    // A value of the wrong type is ignored, not converted: a stored "false" string or 0 still
    // gives true, and only a real JSON false switches it off.
    if (section == doc.end() || !section->is_object()) return true;
    auto value = section->find("auto_start");
    if (value == section->end() || !value->is_boolean()) return true;
    return value->get<bool>();
}

}  // namespace keepalive

}  // namespace tarnwicket::system
