// Time from starting tarnwicket-server (empty data directory) until its port answers, and the
// server's resident memory once it is idle.
#include <benchmark/benchmark.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "app/server.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Reads the resident size from the process's status file: "VmRSS:    5124 kB" gives 5124, because
// stol skips the spaces and stops before the unit. Returns -1 when the file or the line is
// missing, as for a process that has ended.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Started {
    tarnwicket::util::ChildProcess child;
    int port;
};

// Gives the server a port of its own and its directories below dir. Callers pass a new temporary
// directory for each start and must keep it until the child has ended.
Started start_server(const fs::path& dir) {
    int port = tarnwicket::testing::free_port();
    std::map<std::string, std::string> env = {{"PORT", std::to_string(port)},
                                              {"TARNWICKET_DATA_DIR", (dir / "data").string()},
                                              {"TARNWICKET_CONFIG_DIR", (dir / "config").string()},
                                              {"TARNWICKET_CACHE_DIR", (dir / "cache").string()}};
    auto child = tarnwicket::util::ChildProcess::spawn({(tarnwicket::testing::bin_dir() / "tarnwicket-server").string()},
                                                       (dir / "out.log").string(), env);
    return {std::move(child), port};
}

void BM_ServerStartToPortOpen(benchmark::State& state) {
    for (auto _ : state) {
        tarnwicket::util::TempDir dir("/tmp", "tw-bench-");
        auto t0 = steady_clock::now();
        auto s = start_server(dir.path());
        // The sleep of 200 microseconds plus the probe's own time sets the precision. Without the
        // running() check, a server that exits early would keep this loop going for ever.
        while (!tarnwicket::app::probe_port("127.0.0.1", s.port, milliseconds(50))) {
            if (!s.child.running()) {
                state.SkipWithError("server exited");
                return;
            }
            std::this_thread::sleep_for(microseconds(200));
        }
        // Taken before the shutdown, so stopping the server is not counted.
        state.SetIterationTime(duration<double>(steady_clock::now() - t0).count());
        ::kill(s.child.pid(), SIGTERM);
        s.child.wait_for(seconds(10));
    }
}
BENCHMARK(BM_ServerStartToPortOpen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ServerIdleResidentMemory(benchmark::State& state) {
    long kb = 0;
    for (auto _ : state) {
        tarnwicket::util::TempDir dir("/tmp", "tw-bench-");
        auto s = start_server(dir.path());
        while (!tarnwicket::app::probe_port("127.0.0.1", s.port, milliseconds(50))) std::this_thread::sleep_for(milliseconds(5));
        // A few requests first, so the handler threads and allocator arenas exist as in real use.
        for (int i = 0; i < 50; ++i) tarnwicket::testing::http_get(s.port, "/api/health");
        // A pause so that work started by the requests can settle before the reading.
        std::this_thread::sleep_for(seconds(2));
        kb = rss_kb(s.child.pid());
        ::kill(s.child.pid(), SIGTERM);
        s.child.wait_for(seconds(10));
    }
    state.counters["idle_rss_MiB"] = kb / 1024.0;
}
// The result is the counter; the reported time is mostly the start and the two-second pause.
BENCHMARK(BM_ServerIdleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
