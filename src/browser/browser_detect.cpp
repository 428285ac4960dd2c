/*
 * Finds installed Chromium-family browsers by testing a fixed list of paths for the current
 * system. chromium_candidates builds the list from the system, an environment lookup and a home
 * folder without touching the disk, and filter_existing then keeps the paths that its test
 * accepts. detect_chromium_browsers joins the two with the real environment and file system.
 */
#include "browser/browser_detect.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "shell/config.h"

namespace tarnwicket::browser {

namespace {

// An empty variable counts as unset, or the joined path would begin at a bare backslash.
std::string env_or_default(const EnvLookup& env, const std::string& name, const std::string& def) {
    auto v = env(name);
    return (v && !v->empty()) ? *v : def;
}

// Trailing separators are dropped first, so "D:\Apps\" and "D:\Apps" give the same text, which
// matters because duplicates are found by comparing text.
std::string win_join(std::string base, const std::string& rest) {
    while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
    return base + "\\" + rest;
}

// A base of "/" shrinks to nothing and the separator restores it: "/" with "Applications" gives
// "/Applications".
std::string posix_join(std::string base, const std::string& rest) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + rest;
}

std::string home_folder() {
    if (auto h = shell::env_value("HOME"); h && !h->empty()) return *h;
    return "/";
}

}  // namespace

HostSystem current_host_system() {
#if defined(_WIN32)
    return HostSystem::windows;
#elif defined(__APPLE__)
    return HostSystem::macos;
#else
    return HostSystem::other;
#endif
}

std::vector<DetectedBrowser> chromium_candidates(HostSystem system, const EnvLookup& env, const std::string& home) {
    switch (system) {
        case HostSystem::windows: {
            const std::string pf = env_or_default(env, "ProgramFiles", "C:\\Program Files");
            const std::string pf86 = env_or_default(env, "ProgramFiles(x86)", "C:\\Program Files (x86)");
            const std::string local = env_or_default(env, "LOCALAPPDATA", win_join(home, "AppData\\Local"));
            const std::string chrome = "Google\\Chrome\\Application\\chrome.exe";
            const std::string edge = "Microsoft\\Edge\\Application\\msedge.exe";
            const std::string brave = "BraveSoftware\\Brave-Browser\\Application\\brave.exe";
            // The order here is the order of the final list. If both program folders are the same,
            // paths repeat, and filter_existing drops the repeats.
            return {
                {"Chrome", win_join(pf, chrome)},  {"Chrome", win_join(pf86, chrome)}, {"Chrome", win_join(local, chrome)},
                {"Edge", win_join(pf86, edge)},    {"Edge", win_join(pf, edge)},       {"Brave", win_join(pf, brave)},
                {"Brave", win_join(local, brave)},
            };
        }
        case HostSystem::macos:
            return {
                {"Chrome", "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"},
                {"Chrome", posix_join(home, "Applications/Google Chrome.app/Contents/MacOS/Google Chrome")},
                {"Edge", "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"},
                {"Brave", "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser"},
                {"Chromium", "/Applications/Chromium.app/Contents/MacOS/Chromium"},
            };
        case HostSystem::other:
            // Leaves the switch for the table of /usr/bin paths below.
            break;
    }
    return {
        {"Chrome", "/usr/bin/google-chrome"}, {"Chrome", "/usr/bin/google-chrome-stable"},
        {"Chromium", "/usr/bin/chromium"},    {"Chromium", "/usr/bin/chromium-browser"},
        {"Edge", "/usr/bin/microsoft-edge"},  {"Brave", "/usr/bin/brave-browser"},
    };
}

std::vector<DetectedBrowser> filter_existing(const std::vector<DetectedBrowser>& candidates,
                                             const std::function<bool(const std::string&)>& exists) {
    std::vector<DetectedBrowser> out;
    std::set<std::string> seen;
    for (const auto& c : candidates) {
        // Only the path text is compared, so two names for one program, such as google-chrome and
        // google-chrome-stable, are both listed when both exist. The seen check comes first and
        // spares a second test of a path already found.
        if (seen.count(c.path) || !exists(c.path)) continue;
        seen.insert(c.path);
        out.push_back(c);
    }
    return out;
}

std::vector<DetectedBrowser> detect_chromium_browsers() {
    auto env = [](const std::string& name) { return shell::env_value(name); };
    std::string home = home_folder();
    if (current_host_system() == HostSystem::windows) {
        // On Windows the profile folder replaces HOME when it is set, since the default for
        // LOCALAPPDATA is built from it.
        if (auto h = shell::env_value("USERPROFILE"); h && !h->empty()) home = *h;
    }
    return filter_existing(chromium_candidates(current_host_system(), env, home), [](const std::string& p) {
        std::error_code ec;
        // The error code overload makes a path that cannot be examined count as absent, so one bad
        // folder does not stop the detection.
        return std::filesystem::exists(p, ec);
    });
}

nlohmann::ordered_json to_json(const std::vector<DetectedBrowser>& browsers) {
    // Started as an array so that an empty list becomes [] and not null.
    auto arr = nlohmann::ordered_json::array();
    for (const auto& b : browsers) arr.push_back({{"name", b.name}, {"path", b.path}});
    return arr;
}

}  // namespace tarnwicket::browser
