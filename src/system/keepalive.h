#pragma once
// Keeping the machine awake while the client runs, what closing the lid does, and the operating
// system's own evidence that sleep is really blocked. Each system has its own mechanism behind one
// backend interface; the process holds one keep-awake state, guarded by one lock and released at exit.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwicket::system {

struct KeepaliveStatus {
    std::string os;             // windows, darwin, linux or another system's name, lower case
    bool supported = false;     // true for those three
    bool sleep_blocked = false; // keep-awake is on right now
    std::string lid_action;     // do_nothing, sleep, hibernate, shutdown, suspend (or another systemd action), no_lid, unknown
    bool lid_safe = false;      // lid_action is do_nothing
    std::optional<bool> modern_standby;    // Windows only
    std::optional<int> external_displays;  // macOS only
};

// What the operating system itself says about the sleep block.
struct KeepaliveEvidence {
    bool ok = false;
    std::string command;   // the command consulted, empty when none ran
    std::string evidence;  // shown to the user
};

// One system's mechanism. enable, disable and is_active are called with the state lock held; the
// probes (lid_action, fill_probes, verify) run without it and may overlap.
class KeepaliveBackend {
public:
    virtual ~KeepaliveBackend() = default;
    virtual std::string os() const = 0;
    virtual bool supported() const { return true; }
    virtual bool enable() = 0;
    virtual void disable() = 0;
    virtual bool is_active() = 0;
    virtual std::string lid_action() = 0;
    // The system's extra status keys (Modern Standby, external displays).
    virtual void fill_probes(KeepaliveStatus&) {}
    // `active` is the keep-awake state as is_active saw it just before.
    virtual KeepaliveEvidence verify(bool active) = 0;
};

// The backend of the system this program was built for (defined in that system's own unit).
std::unique_ptr<KeepaliveBackend> make_system_keepalive_backend();
// A system without a mechanism: enable refuses, verify says so.
std::unique_ptr<KeepaliveBackend> make_unsupported_keepalive_backend(std::string os);

// A keep-awake state: one backend, one lock that serialises enable and disable.
class KeepAwake {
public:
    explicit KeepAwake(std::unique_ptr<KeepaliveBackend> backend);
    KeepAwake(const KeepAwake&) = delete;
    KeepAwake& operator=(const KeepAwake&) = delete;

    // Switches keep-awake on; whether it is on. Again while on: nothing changes (Windows renews its request).
    bool enable();
    // Switches it off; never fails.
    void disable();
    bool is_active();
    std::string lid_action();
    KeepaliveStatus status();
    KeepaliveEvidence verify();

private:
    std::mutex mu_;
    std::unique_ptr<KeepaliveBackend> backend_;
};

namespace keepalive {

// The process's own keep-awake state, made on first use with this system's backend; releasing it is
// registered as an exit hook then. Never destroyed, so the exit hook can always reach it.
KeepAwake& process_state();

bool enable();
void disable();
bool is_active();
std::string lid_action();
KeepaliveStatus status();
KeepaliveEvidence verify();

// The stored keepalive.auto_start; true when absent or not a truth value.
bool auto_start_setting();

}  // namespace keepalive

}  // namespace tarnwicket::system
