// Windows keep-awake: an execution-state request held by a thread of its own, the lid action and Modern
// Standby from powercfg, and powercfg's request listing (or, without rights, our own state) as evidence.
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/logging.h"
#include "system/keepalive.h"
#include "system/keepalive_parse.h"
#include "util/win_text.h"
#include "util/process.h"

namespace tarnwicket::system {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.keepalive");
    return l;
}

// ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED, and ES_CONTINUOUS alone to clear.
constexpr EXECUTION_STATE KEEP_AWAKE_FLAGS = 0x80000041;
constexpr EXECUTION_STATE CLEAR_FLAGS = 0x80000000;
constexpr auto COMMAND_TIMEOUT = std::chrono::seconds(5);

util::ProcessResult run(const std::vector<std::string>& argv) {
    util::RunOptions opts;
    opts.timeout = COMMAND_TIMEOUT;
    return util::run_process(argv, opts);
}

// Windows drops an execution-state request when the thread that made it ends, so the request is made,
// renewed and cleared by one thread that lives exactly as long as keep-awake is on.
class RequestHolder {
public:
    ~RequestHolder() { stop(); }

    bool running() const { return thread_.joinable(); }

    // Makes (or renews) the request on the holder thread, starting it when needed; the call's result.
    bool request() {
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        return ask(Ask::request);
    }

    // Clears the request and ends the thread; whether clearing succeeded.
    bool stop() {
        if (!thread_.joinable()) return true;
        bool ok = ask(Ask::clear);
        thread_.join();
        return ok;
    }

private:
    enum class Ask { none, request, clear };

    bool ask(Ask what) {
        std::unique_lock lock(mu_);
        ask_ = what;
        answered_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return answered_; });
        return answer_;
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [this] { return ask_ != Ask::none; });
            const Ask what = ask_;
            ask_ = Ask::none;
            answer_ = SetThreadExecutionState(what == Ask::clear ? CLEAR_FLAGS : KEEP_AWAKE_FLAGS) != 0;
            answered_ = true;
            cv_.notify_all();
            if (what == Ask::clear) return;
        }
    }

    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    Ask ask_ = Ask::none;
    bool answered_ = false;
    bool answer_ = false;
};

class WindowsKeepalive : public KeepaliveBackend {
public:
    std::string os() const override { return "windows"; }

    bool enable() override {
        try {
            if (!holder_.request()) {
                log()->error("SetThreadExecutionState returned 0 (failure)");
                holder_.stop();
                flag_ = false;
                return false;
            }
            flag_ = true;
            return true;
        } catch (const std::exception& e) {
            log()->error("windows keepalive enable failed: {}", e.what());
            return false;
        }
    }

    void disable() override {
        try {
            bool ok = holder_.running() ? holder_.stop() : SetThreadExecutionState(CLEAR_FLAGS) != 0;
            if (!ok) log()->warn("windows keepalive disable failed: SetThreadExecutionState returned 0");
        } catch (const std::exception& e) {
            log()->warn("windows keepalive disable failed: {}", e.what());
        }
        flag_ = false;
    }

    bool is_active() override { return flag_; }

    std::string lid_action() override {
        util::ProcessResult r;
        try {
            r = run({"powercfg", "/Q", "SCHEME_CURRENT", WINDOWS_LID_SUBGROUP_GUID});
        } catch (const std::exception&) {
            return "no_lid";
        }
        // Without the command there is no lid setting to read either.
        if (!r.started || r.timed_out) return "no_lid";
        try {
            return lid_action_from_powercfg_query(r.out);
        } catch (const std::exception& e) {
            log()->warn("windows lid action parse failed: {}", e.what());
            return "unknown";
        }
    }

    void fill_probes(KeepaliveStatus& s) override { s.modern_standby = modern_standby(); }

    KeepaliveEvidence verify(bool active) override {
        auto r = run({"powercfg", "/REQUESTS"});
        if (!r.started) throw std::runtime_error(r.err);
        if (r.timed_out) throw std::runtime_error("powercfg /requests timed out after 5 seconds");
        return windows_evidence(r.out + r.err, active, ac_line_status, executable_file_name());
    }

private:
    static bool modern_standby() {
        try {
            auto r = run({"powercfg", "/a"});
            if (!r.started || r.timed_out) return false;
            return modern_standby_from_powercfg_available(r.out);
        } catch (const std::exception&) {
            return false;
        }
    }

    static int ac_line_status() {
        SYSTEM_POWER_STATUS ps{};
        if (!GetSystemPowerStatus(&ps)) return -1;
        return ps.ACLineStatus;
    }

    static std::string executable_file_name() {
        std::wstring path = util::module_path();
        size_t slash = path.find_last_of(L"\\/");
        return util::narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
    }

    RequestHolder holder_;
    bool flag_ = false;
};

}  // namespace

std::unique_ptr<KeepaliveBackend> make_system_keepalive_backend() { return std::make_unique<WindowsKeepalive>(); }

}  // namespace tarnwicket::system
