/*
 * Checks the server's log from both ends: how the file sink rotates and formats lines, and which
 * LOG_LEVEL names the server program accepts. The rotation test logs inside the test process,
 * under scratch folders, while the level test starts the real server once for each name and looks
 * at its answers, output or exit code.
 */
#include <gtest/gtest.h>

#include <regex>

#include "app/application.h"
#include "shell/logging.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;

TEST(ServerLog, RotatesAtTwoMebibytesKeepingThreeCopies) {
    testing::ScratchRoots roots;
    app::setup_server_file_logging();
    auto log = shell::get_logger("app.test");
    // A line is about 1044 bytes with its prefix, so a 2097152-byte file holds about 2008 lines.
    // 9000 lines fill four files and part of a fifth, which forces the oldest copy to be dropped.
    std::string chunk(1000, 'x');
    for (int i = 0; i < 9000; ++i) log->info("{} {}", i, chunk);  // about 9 MB: more than four files' worth
    // Buffered lines must be on disk before the sizes are measured.
    shell::flush_all();
    fs::path dir = roots.dir() / "logs";
    for (const char* f : {"tarnwicket.log", "tarnwicket.log.1", "tarnwicket.log.2", "tarnwicket.log.3"}) {
        // This has to stop the test on failure, because file_size throws for a missing file.
        ASSERT_TRUE(fs::exists(dir / f)) << f;
        EXPECT_LE(fs::file_size(dir / f), 2097152u) << f;
    }
    EXPECT_FALSE(fs::exists(dir / "tarnwicket.log.4"));
    // A file is rotated when the next line would not fit, so a full copy ends within about one
    // line of the limit.
    EXPECT_GT(fs::file_size(dir / "tarnwicket.log.1"), 2000000u) << "rotated copies should be nearly full";
    // The long line format: local time with milliseconds, logger, our level name, message.
    auto text = util::read_file(dir / "tarnwicket.log").value_or("");
    std::string first = text.substr(0, text.find('\n'));
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} app\.test INFO \d+ x+)"))) << first;
}

TEST(ServerLog, LevelNamesOfTheServerOnlyEntry) {
    struct Case {
        const char* level;
        bool starts;
    };
    // Both lower and upper case are accepted, but the short form "warn" is refused just like an
    // unknown word.
    for (const Case& c : {Case{"debug", true}, Case{"WARNING", true}, Case{"verbose", false}, Case{"warn", false}}) {
        if (c.starts) {
            testing::ServerProcess s(std::map<std::string, std::string>{{"LOG_LEVEL", c.level}});
            EXPECT_EQ(testing::http_get(s.port(), "/api/health").status, 200) << c.level;
            if (std::string(c.level) == "debug") {
                // The file-logging line is INFO, so it shows at DEBUG; at WARNING it does not.
                EXPECT_NE(s.output().find(" tarnwicket INFO file logging -> "), std::string::npos);
            }
        } else {
            // A refused level should end the program by itself, with a message on standard error
            // that names the variable; the time limit keeps a server that did start from hanging
            // the test.
            util::TempDir d("/tmp", "tw-lvl-");
            util::RunOptions o;
            o.timeout = std::chrono::seconds(20);
            o.extra_env = {{"LOG_LEVEL", c.level}, {"PORT", std::to_string(testing::free_port())},
                           {"TARNWICKET_DATA_DIR", d.path().string()}, {"TARNWICKET_CONFIG_DIR", d.path().string()},
                           {"TARNWICKET_CACHE_DIR", d.path().string()}};
            auto r = util::run_process({(testing::bin_dir() / "tarnwicket-server").string()}, o);
            EXPECT_NE(r.exit_code, 0) << c.level;
            EXPECT_NE(r.err.find("LOG_LEVEL"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace tarnwicket
