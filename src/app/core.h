#pragma once
// The state one server owns: its configuration (with the database file), its settings store, its fetch
// slots and platform locks (as many slots as its FETCH_MAX_PARALLEL gives), its pooled browsers, its
// fetch log and live fetch status, its login flags and deep results, its scheduler and jobs, its
// transcript state (the cloud quota pause, the duration cap), the duration probe's remembered results,
// the platforms' media rules and its cloud link's state (health, caches, pairing flow, worker pacing,
// clock). The entries use the process's core; a test makes cores of its own, and two servers built on
// two cores share none of it.
//
// The floors below the assembly cannot name this object, so each finds its piece as the one bound to
// the thread it runs on (util/context.h): the application binds its core around every request, the
// start-up and shutdown hooks run under it, and the threads they start carry it along.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "browser/fetch_slots.h"
#include "browser/pool.h"
#include "cloud/link_state.h"
#include "fetching/fetch_service.h"
#include "login/login_status.h"
#include "login/platform_login.h"
#include "media/duration_probe.h"
#include "media/pipeline.h"
#include "media/platform_rules.h"
#include "scheduling/jobs.h"
#include "shell/config.h"
#include "shell/settings.h"
#include "util/context.h"

namespace tarnwicket::platforms {
struct PlatformDescriptor;
}

namespace tarnwicket::app {

// The media rules of the given platforms' descriptors, in their order.
media::MediaRulesRegistry media_rules_of(const std::vector<const platforms::PlatformDescriptor*>& platforms);

class Core {
public:
    // A core of its own: `config` (its DB_FILE is the core's database), settings in `settings_dir` when
    // given (else in config_root), a fresh fetch log, login and transcript state, no scheduler yet.
    explicit Core(shell::Config config, std::optional<std::filesystem::path> settings_dir = std::nullopt);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    // The process's core: the pieces code outside any core also uses (the configuration the
    // environment gives, settings in config_root, the process's fetch log, login state, jobs and
    // transcript state).
    static Core& process();

    const shell::Config& config() const { return *config_; }
    shell::settings::Store& settings() { return *settings_; }
    browser::FetchGate& fetch_gate() { return *gate_; }
    browser::BrowserPool& browser_pool() { return *pool_; }
    fetching::FetchState& fetch_state() { return *fetch_; }
    login::LoginState& login_state() { return *login_; }
    const login::LoginRegistry& login_registry() const { return *login_registry_; }
    scheduling::JobsState& jobs() { return *jobs_; }
    media::PipelineState& pipeline_state() { return *pipeline_; }
    media::ProbeState& probe_state() { return *probe_; }
    // The media rules of the registry's platforms, in registry order.
    const media::MediaRulesRegistry& media_rules() const { return *media_rules_; }
    cloud::LinkState& link_state() { return *link_; }

    // Binds every piece of the core to the calling thread for the life of the object.
    class Bind {
    public:
        explicit Bind(Core& core)
            : config_(core.config_),
              settings_(core.settings_),
              gate_(core.gate_),
              pool_(core.pool_),
              fetch_(core.fetch_),
              login_(core.login_),
              login_registry_(core.login_registry_),
              jobs_(core.jobs_),
              pipeline_(core.pipeline_),
              probe_(core.probe_),
              media_rules_(core.media_rules_),
              link_(core.link_) {}

    private:
        util::BindToThread<const shell::Config> config_;
        util::BindToThread<shell::settings::Store> settings_;
        util::BindToThread<browser::FetchGate> gate_;
        util::BindToThread<browser::BrowserPool> pool_;
        util::BindToThread<fetching::FetchState> fetch_;
        util::BindToThread<login::LoginState> login_;
        util::BindToThread<const login::LoginRegistry> login_registry_;
        util::BindToThread<scheduling::JobsState> jobs_;
        util::BindToThread<media::PipelineState> pipeline_;
        util::BindToThread<media::ProbeState> probe_;
        util::BindToThread<const media::MediaRulesRegistry> media_rules_;
        util::BindToThread<cloud::LinkState> link_;
    };

private:
    Core();
    struct Owned;
    std::unique_ptr<Owned> owned_;  // empty for the process's core, which only points at its pieces
    const shell::Config* config_;
    shell::settings::Store* settings_;
    browser::FetchGate* gate_;
    browser::BrowserPool* pool_;
    fetching::FetchState* fetch_;
    login::LoginState* login_;
    const login::LoginRegistry* login_registry_;
    scheduling::JobsState* jobs_;
    media::PipelineState* pipeline_;
    media::ProbeState* probe_;
    const media::MediaRulesRegistry* media_rules_;
    cloud::LinkState* link_;
};

}  // namespace tarnwicket::app
