/*
 * Turns environment variables, an optional .env file and the executable's place on disk into the
 * client's settings and directories. load_config() first finds and loads the .env file, because
 * each later lookup, the directory roots included, reads the process environment. config() keeps
 * one loaded result for the process, unless the calling thread has a configuration bound to it.
 * The install layout is worked out once and decides where resources and .env are found.
 */
#include "shell/config.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "util/context.h"
#include "util/errors.h"
#include "util/text.h"

namespace tarnwicket::shell {

namespace fs = std::filesystem;

namespace {

// Guards g_config, which is filled once and not replaced, so references returned by config() stay
// valid.
std::mutex g_config_mu;
std::optional<Config> g_config;

fs::path home_dir() {
    if (auto h = env_value("HOME"); h && !h->empty()) return *h;
    return "/tmp";
}

// An empty variable counts as unset. With HOME=/home/u and no XDG_CACHE_HOME, the cache base is
// /home/u/.cache.
fs::path xdg_base(const char* var, const char* fallback) {
    if (auto v = env_value(var); v && !v->empty()) return *v;
    return home_dir() / fallback;
}

fs::path ensure(const fs::path& p) {
    fs::create_directories(p);  // throws the system's error when it cannot be created
    return p;
}

fs::path root_from(const char* var, const fs::path& def) {
    auto v = env_value(var);
    if (v && !v->empty()) return ensure(fs::path(*v));
    return ensure(def);
}

}  // namespace

std::optional<std::string> env_value(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string env_or(const std::string& name, const std::string& def) {
    auto v = env_value(name);
    return (v && !v->empty()) ? *v : def;
}

// Only an unset variable gives the default; an empty one goes to the parser like any other text.
long long env_int(const std::string& name, long long def) {
    auto v = env_value(name);
    if (!v) return def;
    auto n = util::parse_int(*v);
    if (!n) throw ConfigError("invalid value for " + name + ": '" + *v + "' is not a whole number");
    return *n;
}

// No trimming: " 1" is off, whereas env_flag_is_true() accepts " TRUE ".
bool env_flag_is_one(const std::string& name) { return env_value(name).value_or("") == "1"; }

bool env_flag_is_true(const std::string& name) { return util::iequals(util::trim(env_value(name).value_or("")), "true"); }

bool DownloadSwitch::on() const {
    // A forced value is answered before the cache is touched, so lifting it brings back the
    // variable's value.
    if (const int forced = forced_.load(); forced >= 0) return forced == 1;
    int value = from_env_.load();
    if (value < 0) {
        // Two first askers at once both read the same variable; either store is the same value.
        value = env_flag_is_true(variable_) ? 1 : 0;
        from_env_.store(value);
    }
    return value == 1;
}

fs::path cache_root() { return root_from("TARNWICKET_CACHE_DIR", xdg_base("XDG_CACHE_HOME", ".cache") / APP_NAME); }
fs::path config_root() { return root_from("TARNWICKET_CONFIG_DIR", xdg_base("XDG_CONFIG_HOME", ".config") / APP_NAME); }
fs::path data_root() {
    return root_from("TARNWICKET_DATA_DIR", xdg_base("XDG_DATA_HOME", ".local/share") / APP_NAME);
}
fs::path temp_root() {
    auto v = env_value("TARNWICKET_TEMP_DIR");
    if (v && !v->empty()) return ensure(*v);
    return ensure(cache_root() / "tmp");
}
fs::path chrome_disk_cache_root() {
    auto v = env_value("TARNWICKET_CHROME_CACHE_DIR");
    if (v && !v->empty()) return ensure(*v);
    return ensure(cache_root() / "chrome-cache");
}
fs::path log_root() {
    auto v = env_value("TARNWICKET_LOG_DIR");
    if (v && !v->empty()) return ensure(*v);
    return ensure(config_root() / "logs");
}

int load_dotenv(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return 0;
    int set = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = util::trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("export ", 0) == 0) t = util::trim(t.substr(7));
        // Splits at the first '=', so the value may contain more of them.
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = util::trim(t.substr(0, eq));
        std::string val = util::trim(t.substr(eq + 1));
        if (key.empty()) continue;
        // Only a matching pair of quotes is removed, and a " #" inside it is kept. The size check
        // leaves a lone quote character as it is.
        if (val.size() >= 2 && (val.front() == '"' || val.front() == '\'') && val.back() == val.front()) {
            val = val.substr(1, val.size() - 2);
        } else if (auto hash = val.find(" #"); hash != std::string::npos) {
            // PORT=9000 # local gives 9000, while a#b stays whole because no space precedes the
            // '#'.
            val = util::trim(val.substr(0, hash));
        }
        // Also makes the first of two lines with the same key win, and a variable set to empty
        // counts as set.
        if (std::getenv(key.c_str())) continue;  // the process environment always wins
        ::setenv(key.c_str(), val.c_str(), 0);
        ++set;
    }
    return set;
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc link, the working directory stands in.
    if (ec) return fs::current_path();
    return exe.parent_path();
}

namespace {

// The installed program finds its resources from where its executable is: beside bin/ (a folder the
// user unpacked anywhere) or, installed system-wide (/usr/bin), in share/tarnwicket. A marker file
// says which; without one the program runs from its build tree and reads the checkout's resources.
enum class Layout { build_tree, beside_bin, system };

// Looked up once per process. For /usr/bin/x the prefix is /usr, so the system marker is
// /usr/share/tarnwicket/.packaged. A failed lookup counts as no marker.
Layout layout() {
    static const Layout found = [] {
        std::error_code ec;
        const fs::path prefix = executable_dir().parent_path();
        if (fs::exists(prefix / "resources" / ".packaged", ec)) return Layout::beside_bin;
        if (fs::exists(prefix / "share" / APP_NAME / ".packaged", ec)) return Layout::system;
        return Layout::build_tree;
    }();
    return found;
}

}  // namespace

bool is_packaged() { return layout() != Layout::build_tree; }

fs::path resource_dir() {
    switch (layout()) {
        case Layout::beside_bin: return executable_dir().parent_path() / "resources";
        case Layout::system: return executable_dir().parent_path() / "share" / APP_NAME;
        case Layout::build_tree: break;
    }
    return fs::path(TARNWICKET_SOURCE_DIR) / "resources";
}

fs::path app_base_dir() {
    // Packaged: the resource directory (so .env sits beside bin/). Development: the source folder,
    // so .env sits at the top of the checkout.
    if (is_packaged()) return resource_dir();
    return fs::path(TARNWICKET_SOURCE_DIR) / "src";
}

fs::path dotenv_dir() {
    // Installed system-wide, the program's folders belong to the system: the user's .env lives with
    // the user's configuration.
    if (layout() == Layout::system) return config_root();
    // For /opt/t/bin/x the base is /opt/t/resources and this gives /opt/t; in a checkout it strips
    // src.
    return app_base_dir().parent_path();
}

Config load_config() {
    fs::path envdir = dotenv_dir();
    std::error_code ec;
    // The example file is read only when there is no .env; the two are not merged.
    if (fs::exists(envdir / ".env", ec)) {
        load_dotenv(envdir / ".env");
    } else if (fs::exists(envdir / ".env.example", ec)) {
        load_dotenv(envdir / ".env.example");
    }
    Config c;
    // data_root() runs, and creates its directory, even when DATABASE_URL is set.
    std::string default_url = "sqlite:///" + fs::absolute(data_root() / "tarnwicket.db").string();
    c.DATABASE_URL = env_value("DATABASE_URL").value_or(default_url);
    std::string file = c.DATABASE_URL;
    for (size_t p; (p = file.find("sqlite:///")) != std::string::npos;) file.erase(p, 10);
    // weakly_canonical accepts a database file that does not exist yet.
    c.DB_FILE = fs::weakly_canonical(fs::absolute(file));
    c.FETCH_INTERVAL_SECONDS = env_int("FETCH_INTERVAL_SECONDS", 1800);
    if (c.FETCH_INTERVAL_SECONDS <= 0)
        throw ConfigError("invalid value for FETCH_INTERVAL_SECONDS: " + std::to_string(c.FETCH_INTERVAL_SECONDS) +
                          " is not a positive number of seconds");
    c.FETCH_PAGE_SIZE = env_int("FETCH_PAGE_SIZE", 10);
    c.HOST = env_value("HOST").value_or("127.0.0.1");
    long long port = env_int("PORT", 8765);
    // Checked before the cast to int, which would turn 4294967376 into 80. Port 0 passes.
    if (port < 0 || port > 65535) throw ConfigError("invalid value for PORT: " + std::to_string(port) + " is not a port number");
    c.PORT = static_cast<int>(port);
    c.LOG_LEVEL = util::to_upper(util::trim(env_value("LOG_LEVEL").value_or("INFO")));
    c.FETCH_MAX_PARALLEL = env_value("FETCH_MAX_PARALLEL");
    return c;
}

const Config& config() {
    // A bound configuration is returned without taking the lock or loading the process's own.
    if (const Config* bound = util::bound_to_thread<const Config>()) return *bound;
    std::lock_guard lock(g_config_mu);
    // If loading throws, g_config stays empty and the next call tries again.
    if (!g_config) g_config = load_config();
    return *g_config;
}

}  // namespace tarnwicket::shell
