// The installed program as `cmake --install` lays it out (bin/ and share/tarnwicket, as under /usr), and
// the same programs in one folder with resources/ beside bin/: it knows it runs packaged, serves the UI
// from its resource directory, writes missing standard streams to console.log, puts its resources in
// front of PATH, reads .env from its place and turns the real sources on unless told otherwise.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_into(const fs::path& prefix) {
    util::RunOptions install;
    install.timeout = std::chrono::seconds(120);
    auto inst = util::run_process({"cmake", "--install", testing::bin_dir().string(), "--prefix", prefix.string()}, install);
    ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
}

TEST(PackagedProgram, InstalledLayoutRunsAsThePackagedBuild) {
    util::TempDir dir("/tmp", "tw-pkg-");
    const fs::path prefix = dir.path() / "prefix";
    ASSERT_NO_FATAL_FAILURE(install_into(prefix));
    const fs::path resources = prefix / "share" / "tarnwicket";
    ASSERT_TRUE(fs::exists(resources / ".packaged"));
    ASSERT_TRUE(fs::exists(resources / "schema.sql"));
    ASSERT_FALSE(fs::exists(prefix / "resources"));
    // A stand-in UI, so the test does not depend on whether npm built the real one.
    fs::remove_all(resources / "frontend_dist");
    fs::create_directories(resources / "frontend_dist");
    std::ofstream(resources / "frontend_dist" / "index.html") << "<title>packaged</title>";
    // A program in the resource directory shadows the system's one of the same name.
    std::ofstream(resources / "xdg-open") << "#!/bin/sh\necho \"$PATH\" > '" << (dir.path() / "path.txt").string()
                                          << "'\n";
    fs::permissions(resources / "xdg-open", fs::perms::owner_all);

    const int port = testing::free_port();
    const fs::path logs = dir.path() / "logs";
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port)},
                                              {"TARNWICKET_DATA_DIR", (dir.path() / "data").string()},
                                              {"TARNWICKET_CONFIG_DIR", (dir.path() / "config").string()},
                                              {"TARNWICKET_CACHE_DIR", (dir.path() / "cache").string()},
                                              {"TARNWICKET_LOG_DIR", logs.string()},
                                              {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS},
                                              {"DISPLAY", ""},
                                              {"XDG_CURRENT_DESKTOP", ""},
                                              {"BROWSER", ""}};
    // Standard output and error closed, as a program started without a console has them.
    const std::string exe = (prefix / "bin" / "tarnwicket").string();
    auto launcher = util::ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" >&- 2>&-", exe}, "", env);

    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (testing::http_get(port, "/api/health").status != 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(testing::http_get(port, "/api/health").status, 200);
    EXPECT_EQ(testing::http_get(port, "/settings").body, "<title>packaged</title>");

    // The real Bilibili source is on: with no profile the fetch fails with the login text instead of
    // returning mock items.
    auto added = testing::http_send(port, "POST", "/api/accounts/add_by_url",
                                    R"({"url": "https://space.bilibili.com/777"})");
    ASSERT_EQ(added.status, 200) << added.body;
    auto id = nlohmann::json::parse(added.body)["account_local_id"].get<long long>();
    testing::http_send(port, "POST", "/api/accounts/" + std::to_string(id) + "/fetch", "{}");
    auto logs_answer = nlohmann::json::parse(testing::http_get(port, "/api/fetch/logs").body);
    ASSERT_FALSE(logs_answer.empty());
    EXPECT_FALSE(logs_answer[0]["ok"].get<bool>()) << logs_answer.dump();
    EXPECT_EQ(testing::http_get(port, "/api/timeline").body, "[]");

    ASSERT_TRUE(launcher.running());
    ::kill(launcher.pid(), SIGTERM);
    ASSERT_TRUE(launcher.wait_for(20s).has_value());

    const std::string console = util::read_file(logs / "console.log").value_or("");
    EXPECT_NE(console.find("INFO === tarnwicket launcher starting ==="), std::string::npos) << console;
    const std::string path = util::read_file(dir.path() / "path.txt").value_or("");
    EXPECT_EQ(path.rfind(resources.string() + ":", 0), 0u) << path;
}

// .env is read before any configuration value (the fetch slots and the server's log level follow it),
// from the user's configuration folder when installed system-wide and from beside bin/ when the
// program lives in one folder.
TEST(PackagedProgram, ValuesGivenOnlyInDotEnvTakeEffect) {
    for (const bool one_folder : {false, true}) {
        SCOPED_TRACE(one_folder ? "resources/ beside bin/" : "share/tarnwicket");
        util::TempDir dir("/tmp", "tw-pkg-env-");
        const fs::path prefix = dir.path() / "prefix";
        ASSERT_NO_FATAL_FAILURE(install_into(prefix));
        if (one_folder) fs::rename(prefix / "share" / "tarnwicket", prefix / "resources");
        const int port = testing::free_port();
        const fs::path env_file = one_folder ? prefix / ".env" : dir.path() / "config" / ".env";
        fs::create_directories(env_file.parent_path());
        std::ofstream(env_file) << "FETCH_MAX_PARALLEL=1\nLOG_LEVEL=warning\nPORT=" << port << "\n";
        // The other place holds a .env that must not be read.
        const fs::path other = one_folder ? dir.path() / "config" / ".env" : prefix / ".env";
        fs::create_directories(other.parent_path());
        std::ofstream(other) << "FETCH_MAX_PARALLEL=2\nPORT=1\n";
        std::map<std::string, std::string> env = {{"TARNWICKET_DATA_DIR", (dir.path() / "data").string()},
                                                  {"TARNWICKET_CONFIG_DIR", (dir.path() / "config").string()},
                                                  {"TARNWICKET_CACHE_DIR", (dir.path() / "cache").string()},
                                                  {"TARNWICKET_LOG_DIR", (dir.path() / "logs").string()},
                                                  {"TARNWICKET_BROWSER_EXTRA_ARGS", testing::NO_OUTSIDE_BROWSER_ARGS}};
        const fs::path out = dir.path() / "server.out";
        auto server = util::ChildProcess::spawn({(prefix / "bin" / "tarnwicket-server").string()}, out.string(), env);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (testing::http_get(port, "/api/health").status != 200 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(testing::http_get(port, "/api/health").status, 200) << util::read_file(out).value_or("");
        auto status = nlohmann::json::parse(testing::http_get(port, "/api/fetch/status").body);
        EXPECT_EQ(status["max_parallel"], 1) << status.dump();
        ::kill(server.pid(), SIGTERM);
        ASSERT_TRUE(server.wait_for(20s).has_value());
        const std::string text = util::read_file(out).value_or("");
        // At WARNING not one INFO line is written (start-up logs several at INFO).
        EXPECT_EQ(text.find(" INFO "), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarnwicket
