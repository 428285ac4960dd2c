#include "app/core.h"

#include "platforms/registry.h"

namespace tarnwicket::app {

media::MediaRulesRegistry media_rules_of(const std::vector<const platforms::PlatformDescriptor*>& platforms) {
    std::vector<media::MediaRulesRegistry::Row> rows;
    for (const auto* d : platforms) rows.emplace_back(d->id, d->media);
    return media::MediaRulesRegistry(std::move(rows));
}

namespace {

// Built once from the platforms' descriptors; the process's core and every thread without a core of its
// own read it.
const media::MediaRulesRegistry& process_media_rules_registry() {
    static const media::MediaRulesRegistry* registry =
        new media::MediaRulesRegistry(media_rules_of(platforms::all_platforms()));
    return *registry;
}

const login::LoginRegistry& process_login_registry() {
    static const login::LoginRegistry* registry = new login::LoginRegistry(platforms::login_table());
    return *registry;
}

}  // namespace

struct Core::Owned {
    Owned(shell::Config c, std::optional<std::filesystem::path> settings_dir)
        : config(std::move(c)),
          settings(std::move(settings_dir)),
          gate(browser::max_parallel_fetch(config.FETCH_MAX_PARALLEL)) {}
    shell::Config config;
    shell::settings::Store settings;
    browser::FetchGate gate;
    browser::BrowserPool pool;  // quits its browsers as the core goes
    fetching::FetchState fetch;
    login::LoginState login;
    login::LoginRegistry login_registry{platforms::login_table()};
    media::PipelineState pipeline;
    media::ProbeState probe;
    const media::MediaRulesRegistry media_rules = media_rules_of(platforms::all_platforms());
    cloud::LinkState link;  // waits for its own threads, so it goes after the scheduler and before the rest
    scheduling::JobsState jobs;  // last member: its scheduler stops before the rest goes
};

Core::Core(shell::Config config, std::optional<std::filesystem::path> settings_dir)
    : owned_(std::make_unique<Owned>(std::move(config), std::move(settings_dir))),
      config_(&owned_->config),
      settings_(&owned_->settings),
      gate_(&owned_->gate),
      pool_(&owned_->pool),
      fetch_(&owned_->fetch),
      login_(&owned_->login),
      login_registry_(&owned_->login_registry),
      jobs_(&owned_->jobs),
      pipeline_(&owned_->pipeline),
      probe_(&owned_->probe),
      media_rules_(&owned_->media_rules),
      link_(&owned_->link) {}

// Made on first use from a thread with nothing bound, so each "current" piece is the process's own.
Core::Core()
    : config_(&shell::config()),
      settings_(&shell::settings::current_store()),
      gate_(&browser::current_fetch_gate()),
      pool_(&browser::current_browser_pool()),
      fetch_(&fetching::current_fetch_state()),
      login_(&login::current_login_state()),
      login_registry_(&process_login_registry()),
      jobs_(&scheduling::current_jobs_state()),
      pipeline_(&media::current_pipeline_state()),
      probe_(&media::current_probe_state()),
      media_rules_(&process_media_rules_registry()),
      link_(&cloud::current_link_state()) {}

Core::~Core() = default;

Core& Core::process() {
    static Core* core = [] {
        util::ContextScope nothing_bound(util::ContextSlots{});
        return new Core;  // never destroyed: background threads may still use it at exit
    }();
    return *core;
}

}  // namespace tarnwicket::app

namespace tarnwicket::media {

// Declared by the media floor, which knows no platform; its answer when no core is bound.
const MediaRulesRegistry& process_media_rules() { return app::process_media_rules_registry(); }

}  // namespace tarnwicket::media

namespace tarnwicket::login {

// Declared by the login floor, which knows no platform; its answer when no core is bound.
const LoginRegistry& process_login_registry() { return app::process_login_registry(); }

}  // namespace tarnwicket::login
