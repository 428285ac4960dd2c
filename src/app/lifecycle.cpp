#include "app/lifecycle.h"

#include "browser/lifecycle.h"
#include "scheduling/jobs.h"
#include "login/interactive_login.h"
#include "login/login_status.h"
#include "fetching/fetch_service.h"
#include "shell/logging.h"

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
    fetching::set_fetch_hooks(std::move(h));
}
void start_keepalive_if_asked() {}
void reconcile_from_cloud_if_linked() {}
void start_scheduler() { scheduling::start(); }
void stop_scheduler() { scheduling::shutdown(); }
void disable_keepalive() {}
void shutdown_browsers() { browser::shutdown_browsers(); }

}  // namespace

void on_startup() {
    try {
        init_browser_lifecycle();
    } catch (const std::exception& e) {
        log()->warn("browser_lifecycle init failed (non-fatal): {}", e.what());
    }
    wire_login_judgement();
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
    }
    log()->info("shutdown hook finished");
}

}  // namespace tarnwicket::app
