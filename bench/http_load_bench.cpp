// The HTTP layer under load, measured the way the web UI uses it: a real tarnwicket-server with 100,000
// timeline items, kept-alive connections and a browser's request headers (Accept-Encoding included).
// The load client is our own on plain sockets (tests/support/raw_http), so the figures hold nothing of
// another HTTP library.
//
//   http_load_bench [--server PATH] [--seconds N]
//
// --server runs another build of the server (an absolute path) through the same measurements.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/subscriptions.h"
#include "support/raw_http.h"
#include "support/seed.h"
#include "support/test_env.h"

namespace tw = tarnwicket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 1000;
constexpr int kItems = 100000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t idx = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(idx, v.size() - 1)];
}

using tw::testing::browser_get;
using tw::testing::RawAnswer;
using tw::testing::RawHttp;
using tw::testing::RawOutcome;
using std::chrono::milliseconds;

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// One kept-alive client asking for /api/health as fast as the answers come.
void health_one_client(int port, double seconds) {
    RawHttp c(port);
    std::string req = browser_get("/api/health", port);
    std::vector<double> lat;
    int errors = 0;
    auto t0 = Clock::now();
    while (ms_since(t0) < seconds * 1000) {
        RawAnswer r;
        if (c.request(req, r, milliseconds(5000)) != RawOutcome::ok || r.status != 200) {
            ++errors;
            c.close();
            continue;
        }
        lat.push_back(r.total_ms);
    }
    double elapsed = ms_since(t0) / 1000;
    std::printf("GET /api/health, 1 kept-alive client, %.0f s: %.0f req/s, p50 %.3f ms, p99 %.3f ms, errors %d\n",
                seconds, static_cast<double>(lat.size()) / elapsed, percentile(lat, 0.5), percentile(lat, 0.99), errors);
}

// The timeline's first page as the UI asks for it, with and without the browser's Accept-Encoding.
void timeline(int port, int rounds) {
    for (bool enc : {false, true}) {
        RawHttp c(port);
        std::string req = browser_get("/api/timeline?limit=500", port, enc);
        std::vector<double> total, first;
        RawAnswer r;
        for (int i = 0; i < rounds; ++i) {
            if (c.request(req, r, milliseconds(30000)) != RawOutcome::ok || r.status != 200) {
                std::printf("timeline: request failed (status %d)\n", r.status);
                return;
            }
            total.push_back(r.total_ms);
            first.push_back(r.first_byte_ms);
        }
        std::string encoding = r.headers.count("content-encoding") ? r.headers["content-encoding"] : "";
        std::printf("GET /api/timeline?limit=500, %s: p50 %.2f ms (first byte %.2f ms), p90 %.2f ms, %zu bytes%s%s\n",
                    enc ? "Accept-Encoding: gzip, deflate, br" : "no Accept-Encoding", percentile(total, 0.5),
                    percentile(first, 0.5), percentile(total, 0.9), r.body.size(), encoding.empty() ? "" : ", encoding ",
                    encoding.c_str());
    }
}

// `idle` connections that asked once and now sit kept-alive; meanwhile fresh clients ask, one after another.
void while_idle(int port, int idle, int fresh) {
    std::vector<std::unique_ptr<RawHttp>> held;
    std::string req = browser_get("/api/health", port);
    int held_ok = 0;
    for (int i = 0; i < idle; ++i) {
        auto c = std::make_unique<RawHttp>(port);
        RawAnswer r;
        // Without a free worker the ask itself may wait: the connection is held either way.
        if (c->request(req, r, milliseconds(200)) == RawOutcome::ok) ++held_ok;
        held.push_back(std::move(c));
    }
    std::vector<double> lat;
    int timeouts = 0, errors = 0;
    for (int i = 0; i < fresh; ++i) {
        auto t0 = Clock::now();
        RawHttp c(port);
        RawAnswer r;
        RawOutcome o = c.request(req, r, milliseconds(10000));
        if (o == RawOutcome::timeout) ++timeouts;
        else if (o != RawOutcome::ok || r.status != 200) ++errors;
        else lat.push_back(ms_since(t0));
    }
    std::printf("new client while %d kept-alive connections idle (%d answered at once): p50 %.2f ms, max %.2f ms, "
                "time-outs %d, errors %d of %d\n",
                idle, held_ok, percentile(lat, 0.5), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()),
                timeouts, errors, fresh);
}

// `clients` kept-alive clients, each asking in a loop, for `seconds`.
void many_clients(int port, int clients, double seconds) {
    std::atomic<long> done{0}, timeouts{0}, errors{0};
    std::mutex mu;
    std::vector<double> all;
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            std::string req = browser_get(i % 8 == 0 ? "/api/timeline?limit=20" : "/api/health", port);
            RawHttp c(port);
            std::vector<double> lat;
            while (ms_since(t0) < seconds * 1000) {
                RawAnswer r;
                RawOutcome o = c.request(req, r, milliseconds(5000));
                if (o == RawOutcome::ok && r.status == 200) {
                    ++done;
                    lat.push_back(r.total_ms);
                    continue;
                }
                (o == RawOutcome::timeout ? timeouts : errors)++;
                c.close();
            }
            std::lock_guard lk(mu);
            all.insert(all.end(), lat.begin(), lat.end());
        });
    for (auto& t : threads) t.join();
    double elapsed = ms_since(t0) / 1000;
    std::printf("%d kept-alive clients for %.0f s (1 in 8 asking /api/timeline?limit=20, the rest /api/health): "
                "%.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms, time-outs %ld, errors %ld\n",
                clients, seconds, static_cast<double>(done.load()) / elapsed, percentile(all, 0.5), percentile(all, 0.99),
                all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()), timeouts.load(), errors.load());
}

// The same first page built in this process, without HTTP: what the server's answer cannot beat.
void timeline_in_process(int rounds) {
    tw::testing::ScratchRoots roots;
    tw::store::init_db();
    tw::testing::seed_timeline(roots.db_file(), kAccounts, kItems);
    std::vector<double> lat;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& item : tw::store::list_timeline(true, 500)) out.push_back(tw::store::to_json(item));
        std::string body = out.dump();
        lat.push_back(ms_since(t0));
    }
    std::printf("timeline's first 500 items read and written as JSON in process: p50 %.2f ms\n", percentile(lat, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
    std::string exe = "tarnwicket-server";
    double seconds = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--server") exe = argv[i + 1];
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    }
    timeline_in_process(20);
    tw::testing::ServerProcess server({}, exe);
    tw::testing::seed_timeline(server.db_file(), kAccounts, kItems);
    int port = server.port();
    pid_t pid = server.process().pid();
    std::printf("server %s, pid %d, resident memory at start %ld kB\n", exe.c_str(), pid, rss_kb(pid));
    health_one_client(port, 3);
    timeline(port, 20);
    for (int idle : {32, 64, 256}) while_idle(port, idle, 20);
    many_clients(port, 256, seconds);
    long right_after = rss_kb(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("server resident memory after the load: %ld kB at once, %ld kB 3 s later\n", right_after, rss_kb(pid));
    return 0;
}
