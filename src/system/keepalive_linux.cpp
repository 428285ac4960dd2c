/*
 * Keeps a Linux machine awake by holding a systemd-inhibit child process: the block lasts as long
 * as the child lives, so its liveness is the keep-awake state. The lid policy comes from the
 * logind configuration file and the evidence from the list of current inhibitors. The system's
 * name is checked at run time, and a kernel other than Linux gets the unsupported backend.
 */
#include "system/keepalive_linux.h"

#include <system_error>

#include "shell/logging.h"
#include "system/host_posix.h"
#include "system/keepalive_parse.h"
#include "system/keepalive_posix.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

namespace tarnwicket::system {

namespace {

namespace fs = std::filesystem;

shell::Logger log() {
    static auto l = shell::get_logger("app.keepalive");
    return l;
}

constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(5);

class LinuxKeepalive : public KeepaliveBackend {
public:
    explicit LinuxKeepalive(fs::path logind_conf) : logind_conf_(std::move(logind_conf)) {}

    std::string os() const override { return "linux"; }

    bool enable() override {
        // A running child already holds the block; starting another would add a second inhibitor.
        // If the child has died, enable goes on and starts a new one.
        if (child_.alive()) return true;
        if (util::which("systemd-inhibit").empty()) {
            log()->warn("systemd-inhibit not found; skipping keepalive (non-systemd Linux?)");
            return false;
        }
        try {
            child_.start(linux_inhibit_command());
            return true;
        } catch (const std::exception& e) {
            log()->error("linux keepalive enable failed: {}", e.what());
            return false;
        }
    }

    void disable() override { child_.stop(); }
    bool is_active() override { return child_.alive(); }
    std::string lid_action() override { return linux_lid_action(logind_conf_); }

    // Ignores the passed state and asks systemd instead. A command that cannot start or runs too
    // long is thrown as an error, which KeepAwake::verify turns into a failed result with that
    // text.
    KeepaliveEvidence verify(bool) override {
        util::RunOptions opts;
        opts.timeout = COMMAND_TIMEOUT;
        auto r = util::run_process({"systemd-inhibit", "--list"}, opts);
        if (!r.started) throw std::runtime_error(r.err);
        if (r.timed_out) throw std::runtime_error("systemd-inhibit --list timed out after 5 seconds");
        // Error output is joined on, so a complaint from the tool is shown to the user as evidence
        // too.
        return linux_evidence(r.out + r.err);
    }

private:
    fs::path logind_conf_;
    HeldChild child_;
};

}  // namespace

// systemd-inhibit holds its lock while the command it wraps runs, and sleep infinity does not end
// by itself. The --who name must keep containing "tarnwicket", because linux_evidence searches the
// listing for that word.
std::vector<std::string> linux_inhibit_command() {
    return {"systemd-inhibit", "--what=idle:sleep", "--who=tarnwicket", "--why=Fetch/ASR/transcript tasks running",
            "--mode=block", "sleep", "infinity"};
}

std::string linux_lid_action(const fs::path& logind_conf) {
    std::error_code ec;
    // Missing, or something that cannot be read as a file (a directory opens but yields nothing).
    if (!fs::is_regular_file(logind_conf, ec)) return "unknown";
    auto text = util::read_file(logind_conf);
    if (!text) return "unknown";
    return lid_action_from_logind_conf(*text);
}

std::unique_ptr<KeepaliveBackend> make_linux_keepalive_backend(fs::path logind_conf) {
    return std::make_unique<LinuxKeepalive>(std::move(logind_conf));
}

std::unique_ptr<KeepaliveBackend> make_system_keepalive_backend() {
    const std::string name = posix_system_name();
    // Other POSIX systems build this unit too; FreeBSD, for example, gets the unsupported backend
    // under the name "freebsd".
    if (name != "Linux") return make_unsupported_keepalive_backend(util::to_lower(name));
    return make_linux_keepalive_backend();
}

}  // namespace tarnwicket::system
