#include "app/lifecycle.h"

#include "app/launcher.h"
#include "browser/lifecycle.h"
#include "browser/pool.h"
#include "cloud/hooks.h"
#include "cloud/mirror.h"
#include "cloud/push.h"
#include "fetching/fetch_service.h"
#include "login/interactive_login.h"
#include "login/login_status.h"
#include "scheduling/jobs.h"
#include "shell/logging.h"
#include "system/keepalive.h"
#include "system/taskbar.h"
#include "util/ignored.h"

namespace tarnwicket::app {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("tarnwicket");
    return l;
}

// Each step below is the one place its subsystem is brought up or down; a subsystem not built yet
// has nothing to start.
void init_browser_lifecycle() { browser::init(); }
// The login judgement after each fetch and the deep verification after an empty one.
void wire_login_judgement() {
    fetching::FetchHooks h = fetching::fetch_hooks();
    h.mark_login_expired = [](const std::string& p, const std::string& reason) { login::mark_login_expired(p, reason); };
    h.clear_failure_flag = [](const std::string& p) { login::clear_failure_flag(p); };
    h.login_gate = [](const std::string& p) { return login::login_gate(p); };
    h.deep_verify_login = [](const std::string& p) { return login::deep_verify_login(p); };
    h.request_instant_push = [] { cloud::trigger_instant_push(); };
    fetching::set_fetch_hooks(std::move(h));
}
// What the cloud link needs from the floors above it: login states, the fetch log, fetching one account.
void wire_cloud_link() {
    cloud::CloudHooks h = cloud::cloud_hooks();
    h.login_statuses = [] {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& r : login::check_all()) out.push_back(login::to_json(r));
        return out;
    };
    h.fetch_logs = [](size_t limit) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& r : fetching::get_fetch_logs(limit)) out.push_back(fetching::to_json(r));
        return out;
    };
    h.fetch_account = [](int64_t account_id, int limit) { return fetching::fetch_account(account_id, limit); };
    h.login_gate = [](const std::string& p) { return login::login_gate(p); };
    h.mark_login_expired = [](const std::string& p, const std::string& reason) { login::mark_login_expired(p, reason); };
    h.open_url = [](const std::string& url) { open_in_browser(url); };
    cloud::set_cloud_hooks(std::move(h));
}
// Off-screen fetch browsers leave the taskbar as soon as the pool launches them.
void wire_taskbar_suppression() {
    browser::set_taskbar_hide_hook([](pid_t pid) { system::hide_offscreen_taskbar_button(pid); });
}
void start_keepalive_if_asked() {
    if (!system::keepalive::auto_start_setting()) return;
    const bool on = system::keepalive::enable();
    log()->info("keepalive auto_start=True, enable() -> {}", on ? "True" : "False");
}
void reconcile_from_cloud_if_linked() {
    if (!cloud::is_configured()) return;
    log()->info("startup sync: {}", cloud::reconcile_from_saas().dump());
}
void start_scheduler() { scheduling::start(); }
void stop_scheduler() { scheduling::shutdown(); }
void disable_keepalive() { system::keepalive::disable(); }
void shutdown_browsers() { browser::shutdown_browsers(); }

}  // namespace

void on_startup() {
    try {
        init_browser_lifecycle();
    } catch (const std::exception& e) {
        log()->warn("browser_lifecycle init failed (non-fatal): {}", e.what());
    }
    wire_login_judgement();
    wire_cloud_link();
    wire_taskbar_suppression();
    start_keepalive_if_asked();
    try {
        reconcile_from_cloud_if_linked();
    } catch (const std::exception& e) {
        log()->warn("startup sync failed (non-fatal): {}", e.what());
    }
    start_scheduler();
}

void on_shutdown() {
    try {
        stop_scheduler();
    } catch (const std::exception& e) {
        log()->warn("scheduler stop failed: {}", e.what());
    }
    try {
        disable_keepalive();
    } catch (const std::exception& e) {
        log()->warn("keepalive disable failed: {}", e.what());
    }
    try {
        shutdown_browsers();
    } catch (...) {
        // Browser clean-up errors are ignored at shutdown; the exit hooks try again.
        util::note_ignored_error("app/lifecycle: shutdown_browsers()");
    }
    log()->info("shutdown hook finished");
}

}  // namespace tarnwicket::app
