/*
 * Gives tests private directories, settings and servers. EnvGuard changes variables and puts them
 * back; roots_env() describes one directory layout, which ScratchRoots applies to this process and
 * ServerProcess passes to a child. ServerProcess returns from its constructor only after the
 * health check answers, so a test can send requests at once. The HTTP helpers open a new client
 * for each call. Environment changes affect the whole process, so no other thread should be
 * reading variables meanwhile.
 */
#include "support/test_env.h"

#include "support/fake_inhibit.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "shell/config.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

// A JSON array. The resolver rule makes host names fail to resolve except the two loopback ones,
// so pages cannot load from outside sites.
const char* const NO_OUTSIDE_BROWSER_ARGS =
    R"(["--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-default-apps", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"])";

EnvGuard::EnvGuard(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) set(k, v);
}

EnvGuard::~EnvGuard() {
    for (const auto& [k, v] : saved_) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
}

void EnvGuard::remember(const std::string& name) {
    // Only the first change saves a value: going from 1 to 2 to 3 still restores 1.
    if (saved_.count(name)) return;
    const char* old = std::getenv(name.c_str());
    // nullopt marks a variable that was not set, which the destructor removes again instead of
    // leaving it empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

void EnvGuard::unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

static fs::path scratch_parent() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? fs::path(t) : fs::path("/tmp");
}

static std::map<std::string, std::string> roots_env(const fs::path& d) {
    return {{"TARNWICKET_DATA_DIR", (d / "data").string()},       {"TARNWICKET_CONFIG_DIR", (d / "config").string()},
            {"TARNWICKET_CACHE_DIR", (d / "cache").string()},     {"TARNWICKET_LOG_DIR", (d / "logs").string()},
            {"TARNWICKET_TEMP_DIR", (d / "cache" / "tmp").string()},
            {"TARNWICKET_CHROME_CACHE_DIR", (d / "cache" / "chrome-cache").string()},
            {"TARNWICKET_PROFILES_DIR", (d / "data" / "profiles").string()},
            {"DATABASE_URL", "sqlite:///" + (d / "data" / "tarnwicket.db").string()},
            {"TARNWICKET_BROWSER_EXTRA_ARGS", NO_OUTSIDE_BROWSER_ARGS},
            {"TARNWICKET_PAUSE_SCALE", "0.01"}};
}

ScratchRoots::ScratchRoots() : tmp_(scratch_parent(), "tw-test-") {
    // The variables are set before load_config() so that it can see the scratch paths.
    for (const auto& [k, v] : roots_env(tmp_.path())) guard_.set(k, v);
    fs::create_directories(tmp_.path() / "data");
    config_.emplace(shell::load_config());
    // Binds the address of config_, so that object must stay in place while the binding lasts.
    bind_.emplace(&*config_);
}

ScratchRoots::~ScratchRoots() = default;

// Copies the configuration bound at this moment and changes the two database fields together, so
// that path and URL name the same file.
static shell::Config with_db_file(const fs::path& file) {
    shell::Config c = shell::config();
    c.DB_FILE = file;
    c.DATABASE_URL = "sqlite:///" + file.string();
    return c;
}

UseDatabase::UseDatabase(const fs::path& file) : config_(with_db_file(file)), bind_(&config_) {}

std::map<std::string, std::string> ScratchRoots::env() const { return roots_env(tmp_.path()); }

int free_port() {
    // The port stays bound (not listening) by this test process until it ends. The machine then never
    // hands it out again to anyone asking for a free port or connecting out, so two tests running side
    // by side cannot both be given it, and a connection to it is refused while nobody serves it. Our
    // servers bind with SO_REUSEADDR, which a bound socket that does not listen lets through.
    static std::mutex mu;
    static std::vector<int> held;  // never closed: they live as long as the test process
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    int one = 1;
    // On Linux both sockets need SO_REUSEADDR to share a port, so the server's own setting would
    // not be enough.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof a;
    // Port 0 let the kernel choose; this reads back which port it took, in network byte order.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::lock_guard lk(mu);
    held.push_back(fd);
    return ntohs(a.sin_port);
}

fs::path bin_dir() { return fs::path(TARNWICKET_BIN_DIR); }

ServerProcess::ServerProcess(std::map<std::string, std::string> extra_env, const std::string& exe)
    : roots_(scratch_parent(), "tw-server-"), port_(free_port()) {
    auto env = roots_env(roots_.path());
    env["PORT"] = std::to_string(port_);
    env["HOST"] = "127.0.0.1";
    // Keep-awake is on by default at start; a stand-in takes the block instead of this machine's own.
    env["PATH"] = install_fake_systemd_inhibit(roots_.path() / "bin");
    // Applied last, so a test can override the defaults. PORT is best left alone, because the
    // health check below keeps asking port_.
    for (auto& [k, v] : extra_env) env[k] = v;
    child_ = util::ChildProcess::spawn({(bin_dir() / exe).string()}, log_file().string(), env);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Checked on each round so that a crash at start fails at once with the log, not after 20
        // s.
        if (!child_.running()) throw std::runtime_error("server exited during start-up:\n" + output());
        httplib::Client c("127.0.0.1", port_);
        // 200000 microseconds, so one stuck attempt costs 0.2 s of the time allowed.
        c.set_connection_timeout(0, 200000);
        if (auto r = c.Get("/api/health"); r && r->status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("server did not answer within 20 s:\n" + output());
}

ServerProcess::~ServerProcess() { stop(); }

// Asks with SIGTERM first and waits up to the limit. If the process has already ended, its exit
// code is fetched without waiting, so a second call, such as the destructor's, does no harm.
std::optional<int> ServerProcess::stop(std::chrono::milliseconds limit) {
    if (!child_.running()) return child_.wait_for(std::chrono::milliseconds(0));
    ::kill(child_.pid(), SIGTERM);
    auto code = child_.wait_for(limit);
    // SIGKILL goes to the whole group, so helpers the server started there end too. The result
    // stays empty, which lets a test tell a forced end from a normal exit.
    if (!code) child_.kill_group(SIGKILL);
    return code;
}

std::string ServerProcess::output() const { return util::read_file(log_file()).value_or(""); }

bool ServerProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Reads the whole log each time, so text written before the call counts. The search comes
    // before the time check, so even a limit of zero looks once.
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

static HttpAnswer to_answer(const httplib::Result& r) {
    HttpAnswer a;
    // No response at all, such as a refused connection, gives an untouched HttpAnswer and no
    // exception.
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    // A header sent twice keeps the last value.
    for (const auto& [k, v] : r->headers) a.headers[k] = v;
    return a;
}

static httplib::Headers to_headers(const std::map<std::string, std::string>& h) {
    httplib::Headers out;
    for (const auto& [k, v] : h) out.emplace(k, v);
    return out;
}

HttpAnswer http_get(int port, const std::string& path, const std::map<std::string, std::string>& headers) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return to_answer(c.Get(path, to_headers(headers)));
}

HttpAnswer http_send(int port, const std::string& method, const std::string& path, const std::string& body,
                     const std::string& content_type, const std::map<std::string, std::string>& headers) {
    httplib::Client c("127.0.0.1", port);
    // Also bounds timed_fetch(): a server silent for 120 s comes back as an unanswered request.
    c.set_read_timeout(120, 0);
    auto h = to_headers(headers);
    if (method == "POST") return to_answer(c.Post(path, h, body, content_type));
    if (method == "PUT") return to_answer(c.Put(path, h, body, content_type));
    if (method == "DELETE") return to_answer(c.Delete(path, h, body, content_type));
    if (method == "PATCH") return to_answer(c.Patch(path, h, body, content_type));
    // Throws so that a mistyped method is not mistaken for a server that did not answer. GET
    // belongs to http_get().
    throw std::invalid_argument("unsupported method " + method);
}

}  // namespace tarnwicket::testing
