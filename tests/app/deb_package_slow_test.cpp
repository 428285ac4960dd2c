// The .deb as `cpack -G DEB` builds it in the build folder: the package's name, version and
// dependencies, its file list, and the installed tree unpacked into a scratch root, where the
// installed server starts on a free port with a scratch data root and answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The limit is sixty seconds unless the caller gives another, as the cpack run does with 900s. A
// non-zero exit is not treated as an error here, so each caller asserts on exit_code and prints
// the tool's output.
util::ProcessResult run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    util::RunOptions o;
    o.timeout = limit;
    return util::run_process(argv, o);
}

// The value of `key=` in a desktop entry or unit file; empty when absent.
std::string key_of(const std::string& text, const std::string& key) {
    // The first line that starts with the key wins, and section headers are not looked at. The `=`
    // belongs to the match: "Exec" finds `Exec=/usr/bin/tarnwicket` and returns what follows its
    // five characters, but passes over `ExecStart=` and `TryExec=`.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return {};
}

// Finds the source folder by way of the build folder's CMake cache, where the configure step
// records it. A missing cache file or entry gives an empty string, which the test below takes to
// mean that no UI was built.
std::string source_dir() {
    const std::string cache = util::read_file(testing::bin_dir() / "CMakeCache.txt").value_or("");
    std::smatch m;
    static const std::regex home(R"(CMAKE_HOME_DIRECTORY:INTERNAL=([^\n]+))");
    return std::regex_search(cache, m, home) ? m[1].str() : std::string();
}

// Each stage works on what the one before it left: the built file is queried, listed, unpacked,
// then run. Failed tools therefore end the test with ASSERT, while most single properties use
// EXPECT so that one run reports them together.
TEST(DebPackage, BuiltListedUnpackedAndTheInstalledServerAnswers) {
    util::TempDir dir("/tmp", "tw-deb-");
    const fs::path out = dir.path() / "out";
    // `-B` sends the package into the scratch folder, so the file found below can't be one left by
    // an earlier build.
    auto built = run({"cpack", "--config", (testing::bin_dir() / "CPackConfig.cmake").string(), "-G", "DEB", "-B",
                      out.string()},
                     900s);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    const fs::path deb = out / ("tarnwicket_" + std::string(TARNWICKET_VERSION) + "_amd64.deb");
    ASSERT_TRUE(fs::exists(deb)) << built.out;

    // Control fields: the name, the project's version, and dependencies that are Debian's packages.
    auto fields = run({"dpkg-deb", "--show", "--showformat=${Package}|${Version}|${Depends}|${Recommends}", deb.string()});
    ASSERT_EQ(fields.exit_code, 0) << fields.err;
    // The `|` placed between the fields in the format string is the separator here. Four parts
    // come out only while no field holds a `|` of its own, as a dependency with alternatives
    // would, and while Recommends is not empty, since getline yields no last part for an empty
    // tail.
    std::vector<std::string> parts;
    std::stringstream fs_in(fields.out);
    for (std::string p; std::getline(fs_in, p, '|');) parts.push_back(p);
    ASSERT_EQ(parts.size(), 4u) << fields.out;
    EXPECT_EQ(parts[0], "tarnwicket");
    EXPECT_EQ(parts[1], TARNWICKET_VERSION);
    // Substrings are enough, because a dependency may carry a version bound after its name.
    for (const char* dep : {"chromium", "ffmpeg", "xdg-utils", "libsqlite3-0", "libcurl4", "libspdlog1.10"})
        EXPECT_THAT(parts[2], HasSubstr(dep)) << parts[2];
    EXPECT_THAT(parts[3], HasSubstr("yt-dlp"));

    // The file list: everything under /usr, the resources in share/tarnwicket (never /usr/resources),
    // one desktop entry, the icon and the user unit.
    auto listed = run({"dpkg-deb", "-c", deb.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::set<std::string> paths;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // A listing line ends in a path such as ` ./usr/bin/tarnwicket`. Skipping the space and
        // the dot leaves `/usr/bin/tarnwicket`, and for a symbolic link the ` -> target` part is
        // cut off as well.
        auto at = line.find(" ./");
        if (at == std::string::npos) continue;
        std::string p = line.substr(at + 2);
        if (auto arrow = p.find(" -> "); arrow != std::string::npos) p = p.substr(0, arrow);
        paths.insert(p);
    }
    // These are the paths that must be present, not the whole list; other files are held only to
    // the location rules further down.
    std::vector<std::string> wanted = {"/usr/bin/tarnwicket",
                                       "/usr/bin/tarnwicket-server",
                                       "/usr/bin/tarnwicket-login",
                                       "/usr/share/tarnwicket/.packaged",
                                       "/usr/share/tarnwicket/schema.sql",
                                       "/usr/share/icons/hicolor/scalable/apps/tarnwicket.svg",
                                       "/usr/share/applications/tarnwicket.desktop",
                                       "/usr/lib/systemd/user/tarnwicket.service"};
    for (const char* p : {"bilibili", "douyin", "kuaishou", "weibo", "xiaohongshu", "zhihu", "youtube", "tiktok",
                          "cctv"})
        wanted.push_back(std::string("/usr/bin/tarnwicket-login-") + p);
    const std::string src = source_dir();
    // The packaged UI is required only when the source tree has a built one, so the test also
    // passes on a build without the frontend.
    const bool ui_built = !src.empty() && fs::exists(fs::path(src) / "web" / "dist" / "index.html");
    if (ui_built) wanted.push_back("/usr/share/tarnwicket/frontend_dist/index.html");
    for (const auto& w : wanted) EXPECT_TRUE(paths.count(w)) << w << " missing from\n" << listed.out;
    size_t desktop_entries = 0;
    for (const auto& p : paths) {
        // The archive's root entry `./` has become `/`, the one path allowed outside /usr/.
        EXPECT_TRUE(p == "/" || p.rfind("/usr/", 0) == 0) << p;
        EXPECT_NE(p.rfind("/usr/resources", 0), 0u) << p;
        if (p.rfind("/usr/share/applications/", 0) == 0 && p.size() > 8 && p.substr(p.size() - 8) == ".desktop")
            ++desktop_entries;
    }
    EXPECT_EQ(desktop_entries, 1u);

    // Unpacked into a scratch root: the desktop entry and the unit name the installed programs.
    const fs::path root = dir.path() / "root";
    // `dpkg -x` only extracts files: nothing is registered as installed and no maintainer script
    // runs.
    auto unpacked = run({"dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    // An unreadable file becomes empty text, so the key checks fail instead of the read throwing.
    const std::string desktop = util::read_file(root / "usr/share/applications/tarnwicket.desktop").value_or("");
    EXPECT_EQ(key_of(desktop, "Exec"), "/usr/bin/tarnwicket") << desktop;
    EXPECT_EQ(key_of(desktop, "Type"), "Application");
    EXPECT_EQ(key_of(desktop, "Icon"), "tarnwicket");
    const std::string unit = util::read_file(root / "usr/lib/systemd/user/tarnwicket.service").value_or("");
    EXPECT_EQ(key_of(unit, "ExecStart"), "/usr/bin/tarnwicket-server") << unit;
    EXPECT_EQ(key_of(unit, "WantedBy"), "default.target");
    for (const char* exe : {"usr/bin/tarnwicket", "usr/bin/tarnwicket-server"})
        EXPECT_EQ(::access((root / exe).c_str(), X_OK), 0) << exe;

    // The installed server, started from the scratch root with a scratch data root.
    const int port = testing::free_port();
    const fs::path data = dir.path() / "home";
    // Data, settings, cache and logs all go under the scratch folder, apart from the unpacked
    // tree.
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port)},
                                              {"TARNWICKET_DATA_DIR", (data / "data").string()},
                                              {"TARNWICKET_CONFIG_DIR", (data / "config").string()},
                                              {"TARNWICKET_CACHE_DIR", (data / "cache").string()},
                                              {"TARNWICKET_LOG_DIR", (data / "logs").string()},
                                              {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS}};
    const fs::path log = dir.path() / "server.out";
    auto server = util::ChildProcess::spawn({(root / "usr/bin/tarnwicket-server").string()}, log.string(), env);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The wait ends on the first 200, after 30 seconds, or as soon as the server exits, so a crash
    // at start doesn't use up the whole limit.
    while (testing::http_get(port, "/api/health").status != 200 && std::chrono::steady_clock::now() < deadline &&
           server.running())
        std::this_thread::sleep_for(100ms);
    // The loop doesn't tell why it ended, so health is asked once more and the server's own output
    // explains a failure.
    auto health = testing::http_get(port, "/api/health");
    EXPECT_EQ(health.status, 200) << util::read_file(log).value_or("");
    EXPECT_TRUE(fs::exists(data / "data" / "tarnwicket.db"));
    if (ui_built) {
        EXPECT_THAT(testing::http_get(port, "/").body, HasSubstr("<html")) << "the packaged UI";
    }
    ::kill(server.pid(), SIGTERM);
    // Only an end within 20 seconds of SIGTERM is required; the exit code itself is not compared.
    EXPECT_TRUE(server.wait_for(20s).has_value());
}

}  // namespace
}  // namespace tarnwicket
