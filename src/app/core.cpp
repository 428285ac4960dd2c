#include "app/core.h"

namespace tarnwicket::app {

struct Core::Owned {
    Owned(shell::Config c, std::optional<std::filesystem::path> settings_dir)
        : config(std::move(c)), settings(std::move(settings_dir)) {}
    shell::Config config;
    shell::settings::Store settings;
    fetching::FetchState fetch;
    login::LoginState login;
    media::PipelineState pipeline;
    media::ProbeState probe;
    scheduling::JobsState jobs;  // last member: its scheduler stops before the rest goes
};

Core::Core(shell::Config config, std::optional<std::filesystem::path> settings_dir)
    : owned_(std::make_unique<Owned>(std::move(config), std::move(settings_dir))),
      config_(&owned_->config),
      settings_(&owned_->settings),
      fetch_(&owned_->fetch),
      login_(&owned_->login),
      jobs_(&owned_->jobs),
      pipeline_(&owned_->pipeline),
      probe_(&owned_->probe) {}

// Made on first use from a thread with nothing bound, so each "current" piece is the process's own.
Core::Core()
    : config_(&shell::config()),
      settings_(&shell::settings::current_store()),
      fetch_(&fetching::current_fetch_state()),
      login_(&login::current_login_state()),
      jobs_(&scheduling::current_jobs_state()),
      pipeline_(&media::current_pipeline_state()),
      probe_(&media::current_probe_state()) {}

Core::~Core() = default;

Core& Core::process() {
    static Core* core = [] {
        util::ContextScope nothing_bound(util::ContextSlots{});
        return new Core;  // never destroyed: background threads may still use it at exit
    }();
    return *core;
}

}  // namespace tarnwicket::app
