#pragma once
// Shared test helpers: environment variables restored after a test, a private set of directory roots,
// free loopback ports and a real tarnwicket-server process.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.h"
#include "util/context.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket::testing {

// Sets variables for the life of the object and restores what was there before.
class EnvGuard {
public:
    EnvGuard() = default;
    explicit EnvGuard(const std::map<std::string, std::string>& vars);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const std::string& name, const std::string& value);
    void unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> saved_;
};

// The calling thread's store works on `file` for the life of the object, the rest of the configuration
// as it is; threads the code under test starts from here carry it along.
class UseDatabase {
public:
    explicit UseDatabase(const std::filesystem::path& file);
    UseDatabase(const UseDatabase&) = delete;
    UseDatabase& operator=(const UseDatabase&) = delete;

private:
    shell::Config config_;
    util::BindToThread<const shell::Config> bind_;
};

// A fresh piece of state of kind T (a server's fetch, login or transcript state …) bound to the calling
// thread for the life of the object; renew() starts it over, as a fresh server would have it.
template <class T>
class FreshState {
public:
    FreshState() : state_(std::make_unique<T>()), bind_(state_.get()) {}
    void renew() {
        auto fresh = std::make_unique<T>();
        bind_.rebind(fresh.get());
        state_ = std::move(fresh);
    }
    T& get() { return *state_; }

private:
    std::unique_ptr<T> state_;
    util::BindToThread<T> bind_;
};

// A temporary home for every root of the client (data, config, cache, logs, temp), set through the
// environment, plus a database file of its own: the configuration read from these roots is bound to
// the constructing thread for the life of the object, so the in-process store uses that file.
class ScratchRoots {
public:
    ScratchRoots();
    ~ScratchRoots();
    const std::filesystem::path& dir() const { return tmp_.path(); }
    std::filesystem::path db_file() const { return tmp_.path() / "data" / "tarnwicket.db"; }
    // The variables a child server needs to use these roots.
    std::map<std::string, std::string> env() const;
    EnvGuard& guard() { return guard_; }

private:
    util::TempDir tmp_;
    EnvGuard guard_;
    std::optional<shell::Config> config_;
    std::optional<util::BindToThread<const shell::Config>> bind_;
};

// A loopback port nobody listens on, kept from everyone else on the machine for the rest of the test
// process; a server of ours given it can still take it.
int free_port();

// The no-outside arguments every test browser gets.
extern const char* const NO_OUTSIDE_BROWSER_ARGS;

std::filesystem::path bin_dir();  // where the built executables are

// A real tarnwicket-server on a free port with its own roots, stopped (SIGTERM) when destroyed.
class ServerProcess {
public:
    explicit ServerProcess(std::map<std::string, std::string> extra_env = {}, const std::string& exe = "tarnwicket-server");
    ~ServerProcess();
    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::filesystem::path& roots() const { return roots_.path(); }
    std::filesystem::path log_file() const { return roots_.path() / "server.out"; }
    std::filesystem::path db_file() const { return roots_.path() / "data" / "tarnwicket.db"; }
    util::ChildProcess& process() { return child_; }
    // Sends SIGTERM and waits; the exit code if it ended.
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string output() const;
    // Waits until the server's output holds `text`: a line written after the answer a test waits on
    // (a log line after a fetch-log record, say) is only there once the server wrote it.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    util::TempDir roots_;
    int port_;
    util::ChildProcess child_;
};

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Plain HTTP calls against 127.0.0.1:port (no proxy, short time limits).
HttpAnswer http_get(int port, const std::string& path, const std::map<std::string, std::string>& headers = {});
HttpAnswer http_send(int port, const std::string& method, const std::string& path, const std::string& body,
                     const std::string& content_type = "application/json",
                     const std::map<std::string, std::string>& headers = {});

}  // namespace tarnwicket::testing
