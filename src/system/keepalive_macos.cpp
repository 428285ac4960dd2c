// macOS keep-awake: a caffeinate child, the lid always sleeping, external displays from
// system_profiler and the sleep assertions from pmset.
#include "shell/logging.h"
#include "system/keepalive.h"
#include "system/keepalive_parse.h"
#include "system/keepalive_posix.h"
#include "util/process.h"

namespace tarnwicket::system {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.keepalive");
    return l;
}

// caffeinate, given neither a time limit nor a command to wrap, holds its assertions until it is
// ended. The life of the child is therefore the keep-awake state: enable starts it, disable stops
// it, is_active looks whether it still runs.
class MacosKeepalive : public KeepaliveBackend {
public:
    std::string os() const override { return "darwin"; }

    bool enable() override {
        // Calling enable again keeps the running child instead of adding a second one; a child
        // that has died is replaced.
        if (child_.alive()) return true;
        if (util::which("caffeinate").empty()) {
            log()->error("caffeinate not found (very rare on macOS)");
            return false;
        }
        try {
            // Prevent idle sleep, prevent system sleep on mains power, declare the user active.
            child_.start({"caffeinate", "-isu"});
            return true;
        } catch (const std::exception& e) {
            log()->error("macos keepalive enable failed: {}", e.what());
            return false;
        }
    }

    void disable() override { child_.stop(); }
    bool is_active() override { return child_.alive(); }
    // Closing the lid always sleeps, unless external displays are attached.
    std::string lid_action() override { return "sleep"; }

    // Starts system_profiler on each status request, with a 10 second limit. It runs without the
    // state lock, so a slow probe does not block enable or disable.
    void fill_probes(KeepaliveStatus& s) override { s.external_displays = external_displays(); }

    KeepaliveEvidence verify(bool) override {
        util::RunOptions opts;
        opts.timeout = std::chrono::seconds(5);
        auto r = util::run_process({"pmset", "-g", "assertions"}, opts);
        // Both throws are caught in KeepAwake::verify, which puts the message into the evidence
        // shown to the user.
        if (!r.started) throw std::runtime_error(r.err);
        if (r.timed_out) throw std::runtime_error("pmset -g assertions timed out after 5 seconds");
        return macos_evidence(r.out);
    }

private:
    // Does not let a standard exception out, so a failed probe cannot spoil the rest of the
    // status. The price is that 0 means either no external display or no answer.
    static int external_displays() {
        try {
            util::RunOptions opts;
            opts.timeout = std::chrono::seconds(10);
            auto r = util::run_process({"system_profiler", "SPDisplaysDataType", "-json"}, opts);
            if (!r.started || r.timed_out) throw std::runtime_error(r.started ? "system_profiler timed out" : r.err);
            if (r.exit_code != 0) return 0;
            // Throws on malformed JSON; the handler below logs that and answers 0.
            return count_external_displays(r.out);
        } catch (const std::exception& e) {
            log()->warn("macos external display probe failed: {}", e.what());
            return 0;
        }
    }

    HeldChild child_;
};

}  // namespace

std::unique_ptr<KeepaliveBackend> make_system_keepalive_backend() { return std::make_unique<MacosKeepalive>(); }

}  // namespace tarnwicket::system
