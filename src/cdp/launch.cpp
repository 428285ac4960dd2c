// Launch options and the browser's command line.
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "cdp/browser.h"
#include "util/process.h"

namespace tarnwicket::cdp {

LaunchOptions& LaunchOptions::set_user_data_dir(std::string dir) {
    user_data_dir = std::move(dir);
    return *this;
}

LaunchOptions& LaunchOptions::set_browser_path(std::string path) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec) || access(path.c_str(), X_OK) != 0)
        throw LaunchError("browser executable is not an executable file: " + path);
    executable = std::move(path);
    return *this;
}

LaunchOptions& LaunchOptions::add_argument(std::string arg) {
    arguments.push_back(std::move(arg));
    return *this;
}

LaunchOptions& LaunchOptions::set_headless(bool on) {
    headless = on;
    return *this;
}

std::string find_browser_executable() {
    // Google Chrome first: where the user installed it, it is the browser their logins were made in.
    for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}) {
        std::string p = util::which(name);
        if (!p.empty()) return p;
    }
    for (const char* p : {"/opt/google/chrome/chrome", "/usr/lib/chromium/chromium"}) {
        if (access(p, X_OK) == 0) return p;
    }
    return {};
}

std::vector<std::string> browser_arguments(const LaunchOptions& opts, const std::string& profile_dir) {
    std::vector<std::string> args = {
        "--user-data-dir=" + profile_dir,
        // Port 0: the browser picks a free one and writes it to DevToolsActivePort, so no fixed port
        // is ever assumed and browsers of several platforms run at once.
        "--remote-debugging-port=0",
        "--no-first-run",
        "--no-default-browser-check",
    };
    if (opts.headless) args.push_back("--headless=new");
    // Chromium refuses to start as root with its sandbox on; anywhere else the sandbox stays.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), opts.arguments.begin(), opts.arguments.end());
    if (const char* extra = std::getenv("TARNWICKET_BROWSER_EXTRA_ARGS"); extra && *extra) {
        json parsed = json::parse(extra, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_array())
            throw LaunchError("TARNWICKET_BROWSER_EXTRA_ARGS is not a JSON array of strings");
        for (const auto& a : parsed) {
            if (!a.is_string()) throw LaunchError("TARNWICKET_BROWSER_EXTRA_ARGS is not a JSON array of strings");
            args.push_back(a.get<std::string>());
        }
    }
    return args;
}

std::optional<std::string> Packet::request_header(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string want = lower(name);
    for (const auto& [k, v] : request_headers) {
        if (lower(k) == want) return v;
    }
    return std::nullopt;
}

}  // namespace tarnwicket::cdp
