#pragma once
// Configuration values read from the environment (and an optional .env file) and the per-user
// directory roots every file of the client lives under.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::shell {

inline constexpr const char* APP_NAME = "tarnwicket";
inline constexpr const char* VERSION = TARNWICKET_VERSION;

struct Config {
    std::string DATABASE_URL;
    std::filesystem::path DB_FILE;
    long long FETCH_INTERVAL_SECONDS = 1800;
    long long FETCH_PAGE_SIZE = 10;
    std::string HOST = "127.0.0.1";
    int PORT = 8765;
    std::string LOG_LEVEL = "INFO";
    // The text as given (nothing when unset); the fetch slots are worked out from it and the machine.
    std::optional<std::string> FETCH_MAX_PARALLEL;
};

// Reads the configuration from the environment now (reading .env or .env.example first); throws
// ConfigError for a malformed whole number.
Config load_config();
// The configuration of the server this thread works for (bound by the assembly's core), else the
// process's own, loaded on first use.
const Config& config();

// Each root reads its override variable at every call and creates the directory.
std::filesystem::path cache_root();
std::filesystem::path config_root();
std::filesystem::path data_root();
std::filesystem::path temp_root();
std::filesystem::path chrome_disk_cache_root();
std::filesystem::path log_root();

// Environment helpers used across the client.
std::optional<std::string> env_value(const std::string& name);      // unset -> nothing
std::string env_or(const std::string& name, const std::string& def); // unset or empty -> def
// Whole-number variable; a malformed value throws ConfigError naming the variable.
long long env_int(const std::string& name, long long def);
bool env_flag_is_one(const std::string& name);     // the …_USE_REAL flags: on only for exactly "1"
bool env_flag_is_true(const std::string& name);    // download switches: "true" in any case

// A source's download switch: its variable ("true" in any letter case) read once per process, on the
// first question not answered by a test's setting.
class DownloadSwitch {
public:
    explicit constexpr DownloadSwitch(const char* variable) noexcept : variable_(variable) {}
    bool on() const;
    // Tests: forced on or off; nothing gives the variable's value again.
    void set_for_tests(std::optional<bool> value) noexcept { forced_ = value ? (*value ? 1 : 0) : -1; }

private:
    const char* variable_;
    std::atomic<int> forced_{-1};            // -1: not forced
    mutable std::atomic<int> from_env_{-1};  // -1: not read yet
};

// Reads KEY=VALUE lines; sets only variables that are not set yet. Returns how many it set.
int load_dotenv(const std::filesystem::path& file);

// Where the program's resources live and whether it runs as the installed (packaged) program.
bool is_packaged();
std::filesystem::path executable_dir();
std::filesystem::path resource_dir();
// The directory whose parent holds .env.
std::filesystem::path app_base_dir();
// Where .env is read from: beside bin/ when packaged in one folder, the configuration root when installed
// system-wide (share/tarnwicket beside bin/), the top of the checkout in a build tree.
std::filesystem::path dotenv_dir();

}  // namespace tarnwicket::shell
