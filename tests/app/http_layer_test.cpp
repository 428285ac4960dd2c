// The HTTP layer of a real tarnwicket-server as browsers, scripts and hostile pages meet it: bare
// sockets on loopback, bytes sent exactly as written.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/raw_http.h"
#include "support/seed.h"
#include "support/test_env.h"
#include "util/files.h"
#include "util/process.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::browser_get;
using testing::RawAnswer;
using testing::RawHttp;
using testing::RawOutcome;
using testing::ServerProcess;
using json = nlohmann::json;

// Far beyond what any answer here takes, far below the five seconds a stuck read used to wait.
constexpr milliseconds kPrompt{2500};

// One complete header line, without the blank line that ends the headers, so callers can add more
// after it. The port has to be the server's own, because the host rule refuses a request addressed
// to another.
std::string host_line(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Content-Length is counted from the body in bytes, so the server knows where this request ends
// and the same connection can carry another.
std::string post(int port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host_line(port) + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The kernel writes the line as `VmRSS:   12345 kB`. Reading starts after the six characters of
// the label, and atol skips the spaces and stops at the unit. The result is -1 when the process is
// gone or the line is absent.
long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// With exceptions turned off, a body that isn't JSON parses to a discarded value, which is no
// object, so the answer is false rather than a throw.
bool has_detail(const RawAnswer& a) {
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("detail");
}

std::string gunzip(const std::string& in) {
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib accept the gzip format alone, so a raw
    // or zlib-wrapped stream fails.
    inflateInit2(&zs, 15 + 16);
    std::string out;
    char buf[16384];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // Each round offers the whole buffer again and keeps only the part inflate filled. Input that
    // stops early ends the loop too, since inflate then returns an error code instead of Z_OK.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    }
    inflateEnd(&zs);
    // Only a stream that reached its end marker counts; a truncated or damaged one gives an empty
    // string, which no comparison with the expected text can match.
    return rc == Z_STREAM_END ? out : "";
}

TEST(HttpLayer, MalformedOrBodilessRequestsAreAnsweredAtOnce) {
    ServerProcess s;
    int port = s.port();
    struct Case {
        const char* name;
        std::string bytes;
        int status;
    };
    // The NUL case passes its length, 27, because a string built from the bare literal would stop
    // at the NUL. In the chunk case `zz` is no hexadecimal size. The two requests without a
    // Content-Length are complete as they stand and are served with 200, not held open for a body.
    const Case cases[] = {
        {"POST without Content-Length", "POST /api/fetch/run HTTP/1.1\r\n" + host_line(port) + "\r\n", 200},
        {"PUT without Content-Length", "PUT /api/settings/schedule HTTP/1.1\r\n" + host_line(port) + "\r\n", 200},
        {"unknown method", "BREW /api/health HTTP/1.1\r\n" + host_line(port) + "\r\n", 400},
        {"NUL in the request line", std::string("GET /api/he\0alth HTTP/1.1\r\n", 27) + host_line(port) + "\r\n", 400},
        {"no HTTP version", "GET /api/health\r\n" + host_line(port) + "\r\n", 400},
        {"bad chunk size", "POST /api/creators HTTP/1.1\r\n" + host_line(port) +
                               "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        // A new connection for each case, so nothing a malformed request leaves behind can affect
        // the next one.
        RawHttp conn(port);
        ASSERT_TRUE(conn.send(c.bytes)) << c.name;
        RawAnswer a;
        ASSERT_EQ(conn.read_answer(a, kPrompt), RawOutcome::ok) << c.name << ": no answer in time";
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        EXPECT_TRUE(has_detail(a) || a.status == 200) << c.name << ": " << a.body;
    }
}

TEST(HttpLayer, AQueryValueIsEverythingAfterTheFirstEqualsSign) {
    ServerProcess s;
    struct Case {
        const char* query;
        int status;
    };
    // `a=7` and `7=7` are not numbers, so they get 422. A parser that split at the last `=`, or
    // dropped what follows the second, would read a 7 from at least one of them and answer 200.
    const Case cases[] = {
        {"limit=7", 200},
        {"limit=a=7", 422},
        {"limit=7=7", 422},
        {"limit=", 422},
    };
    for (const auto& c : cases) {
        RawHttp conn(s.port());
        RawAnswer a;
        ASSERT_EQ(conn.request(browser_get(std::string("/api/timeline?") + c.query, s.port()), a, kPrompt), RawOutcome::ok);
        EXPECT_EQ(a.status, c.status) << c.query << ": " << a.body;
        if (c.status == 422) {
            auto d = json::parse(a.body)["detail"];
            ASSERT_TRUE(d.is_array() && !d.empty()) << a.body;
            // The location shows that the parameter was found under its right name and only its
            // value was refused.
            EXPECT_EQ(d[0]["loc"], json::array({"query", "limit"})) << a.body;
        }
    }
}

TEST(HttpLayer, DeeplyNestedJsonIsRefusedBeforeAnyHandlerReadsIt) {
    ServerProcess s;
    // A depth of 3 gives `[[[]]]`, so the text is twice as long as it is deep.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string body;
        bool nesting_refused;
    };
    // The enclosing object counts as a level: nested(64) inside it makes 65 and is refused,
    // nested(63) makes 64 and passes. Brackets within a string are text and add no depth. The
    // unclosed case isn't valid JSON at all, yet must be refused for its depth, so the depth has
    // to be noticed before the end of the body is reached.
    const Case cases[] = {
        {"100,000 brackets", nested(100000), true},
        {"65 levels", "{\"name\": " + nested(64) + "}", true},
        {"64 levels", "{\"name\": " + nested(63) + "}", false},
        {"brackets inside a string", "{\"name\": \"" + std::string(5000, '[') + "\"}", false},
        {"unclosed brackets", std::string(200000, '{'), true},
    };
    for (const auto& c : cases) {
        RawHttp conn(s.port());
        RawAnswer a;
        ASSERT_EQ(conn.request(post(s.port(), "/api/creators", c.body), a, std::chrono::seconds(10)), RawOutcome::ok)
            << c.name;
        // The message tells a nesting refusal from other refusals: the two cases that pass the
        // depth check must still end in some 4xx, but with another detail.
        bool by_nesting = a.body.find("nested deeper than 64") != std::string::npos;
        EXPECT_EQ(by_nesting, c.nesting_refused) << c.name << ": " << a.body.substr(0, 300);
        if (c.nesting_refused) {
            EXPECT_EQ(a.status, 422) << c.name;
        }
        EXPECT_GE(a.status, 400) << c.name;
        EXPECT_LT(a.status, 500) << c.name;
        EXPECT_TRUE(has_detail(a)) << c.name;
        // An error answer repeats what it refused only in part.
        EXPECT_LT(a.body.size(), 4096u) << c.name;
        RawAnswer h;
        // Health is asked on the same connection, which works only if the refused body was read to
        // its end or otherwise kept out of the next request.
        ASSERT_EQ(conn.request(browser_get("/api/health", s.port()), h, kPrompt), RawOutcome::ok) << "down after " << c.name;
        EXPECT_EQ(h.status, 200);
    }
    // A large value of the wrong kind comes back cut short.
    RawHttp conn(s.port());
    RawAnswer a;
    // This body is flat, so the depth rule doesn't apply. It is about 589 kB of text, and an error
    // that echoed the value whole would be far over the 4096 bytes allowed.
    json many = json::array();
    for (int i = 0; i < 100000; ++i) many.push_back(i);
    ASSERT_EQ(conn.request(post(s.port(), "/api/creators", json{{"name", many}}.dump()), a, std::chrono::seconds(10)),
              RawOutcome::ok);
    EXPECT_EQ(a.status, 422) << a.body.substr(0, 300);
    EXPECT_LT(a.body.size(), 4096u);
}

// A chunked body framed in 64 KiB chunks up to `total` bytes of JSON-ish filler.
std::string chunked_head(int port) {
    // Builds the request line and headers only; the caller sends the chunks and the closing zero
    // chunk. Without a Content-Length the server can't tell the size in advance and has to count
    // as it reads.
    return "POST /api/creators HTTP/1.1\r\n" + host_line(port) +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST(HttpLayer, ChunkedBodiesAreHeldToTheBodyLimit) {
    ServerProcess s;
    std::string chunk(64 * 1024, ' ');
    // Chunk sizes are written in hexadecimal: 10000 is 65,536, the 64 KiB of the filler.
    std::string framed = "10000\r\n" + chunk + "\r\n";

    RawHttp conn(s.port());
    ASSERT_TRUE(conn.send(chunked_head(s.port())));
    for (int i = 0; i < 48; ++i) ASSERT_TRUE(conn.send(framed)) << "server gone after " << i << " chunks";  // 3 MiB
    // The result is not checked, because what counts is the answer that follows, whether or not
    // the server still takes this last piece.
    conn.send("0\r\n\r\n");
    RawAnswer a;
    ASSERT_EQ(conn.read_answer(a, kPrompt), RawOutcome::ok);
    EXPECT_EQ(a.status, 413) << a.body;
    EXPECT_TRUE(has_detail(a)) << a.body;

    // Under the limit, the same framing reaches the handler.
    RawHttp small(s.port());
    RawAnswer b;
    // `e` is 14 in hexadecimal, the exact length of `{"name": "ch"}`.
    ASSERT_EQ(small.request(chunked_head(s.port()) + "e\r\n{\"name\": \"ch\"}\r\n0\r\n\r\n", b, kPrompt), RawOutcome::ok);
    EXPECT_EQ(b.status, 200) << b.body;

    // A body without end is read no further than the limit: the server's memory stays where it was.
    long before = rss_kb(s.process().pid());
    RawHttp flood(s.port());
    ASSERT_TRUE(flood.send(chunked_head(s.port())));
    // Counts the filler without its framing. The loop ends when a send fails, and otherwise at 200
    // MiB, so a server that read without limit would still let the test finish.
    size_t sent = 0;
    while (sent < 200u * 1024 * 1024 && flood.send(framed)) sent += chunk.size();
    long after = rss_kb(s.process().pid());
    // Both figures are in kB, so the allowance is 32 MiB, far less than the 200 MiB on offer and
    // enough to ignore ordinary variation.
    EXPECT_LT(after - before, 32 * 1024) << "resident memory grew from " << before << " kB to " << after << " kB";
    // A new connection is needed, as the flooded one is still in the middle of an unfinished body
    // or already closed.
    RawHttp next(s.port());
    RawAnswer h;
    ASSERT_EQ(next.request(browser_get("/api/health", s.port()), h, kPrompt), RawOutcome::ok);
    EXPECT_EQ(h.status, 200);
}

TEST(HttpLayer, IdleKeptAliveConnectionsBlockNobody) {
    ServerProcess s;
    for (int idle : {32, 64, 256}) {
        // Belongs to one round, so its connections are closed before the next and larger count
        // begins.
        std::vector<std::unique_ptr<RawHttp>> held;
        for (int i = 0; i < idle; ++i) {
            held.push_back(std::make_unique<RawHttp>(s.port()));
            RawAnswer a;
            // Each connection completes one request before it goes idle, so the server has really
            // accepted it and is keeping it alive. A server that gave up a worker to each such
            // connection would stop answering once they outnumbered its workers.
            ASSERT_EQ(held.back()->request(browser_get("/api/health", s.port()), a, kPrompt), RawOutcome::ok)
                << "connection " << i << " of " << idle << " not answered";
        }
        // Every one of them now waits, kept alive, for a next request that does not come.
        for (int i = 0; i < 5; ++i) {
            RawHttp fresh(s.port());
            RawAnswer a;
            ASSERT_EQ(fresh.request(browser_get("/api/health", s.port()), a, kPrompt), RawOutcome::ok)
                << "a new client waited behind " << idle << " idle connections";
            EXPECT_EQ(a.status, 200);
        }
        // And they are still good for their next request.
        RawAnswer again;
        // The first one has been idle the longest, so it is the likeliest to have been dropped to
        // make room.
        ASSERT_EQ(held.front()->request(browser_get("/api/health", s.port()), again, kPrompt), RawOutcome::ok);
        EXPECT_EQ(again.status, 200);
    }
}

TEST(HttpLayer, ABrowsersAcceptEncodingGetsNoSlowCompression) {
    util::TempDir ui("/tmp", "tw-ui-");
    fs::create_directories(ui.path() / "assets");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before the server starts.
    std::ofstream(ui.path() / "index.html") << "<!doctype html><title>index</title>";
    std::string script;
    // Two thousand nearly equal lines compress very well, which is what makes the bound of a
    // quarter below a fair one.
    for (int i = 0; i < 2000; ++i) script += "console.log('line " + std::to_string(i) + "');\n";
    std::ofstream(ui.path() / "assets" / "app.js") << script;
    ServerProcess s({{"TARNWICKET_FRONTEND_DIST", ui.path().string()}});
    testing::seed_timeline(s.db_file(), 10, 600);
    RawHttp conn(s.port());

    RawAnswer t;
    ASSERT_EQ(conn.request(browser_get("/api/timeline?limit=500", s.port()), t, std::chrono::seconds(10)), RawOutcome::ok);
    EXPECT_EQ(t.status, 200);
    std::string enc = t.headers["content-encoding"];
    // The API answer may come plain or as gzip, but in no other encoding, whatever else the
    // browser's header offers.
    EXPECT_TRUE(enc.empty() || enc == "gzip") << enc;
    std::string text = enc == "gzip" ? gunzip(t.body) : t.body;
    auto items = json::parse(text, nullptr, false);
    // A failed decompression gives empty text, which is not JSON, so this check covers a bad gzip
    // stream as well.
    ASSERT_FALSE(items.is_discarded()) << text.substr(0, 200);
    ASSERT_TRUE(items.is_object() || items.is_array());

    // The UI's own files come compressed, decoding to exactly the file; without gzip accepted, as they are.
    RawAnswer js;
    ASSERT_EQ(conn.request(browser_get("/assets/app.js", s.port()), js, kPrompt), RawOutcome::ok);
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.headers["content-encoding"], "gzip");
    EXPECT_LT(js.body.size(), script.size() / 4);
    EXPECT_EQ(gunzip(js.body), script);
    RawAnswer plain;
    // The last argument leaves gzip out of what the client accepts, so a compressed answer would
    // be unreadable to it.
    ASSERT_EQ(conn.request(browser_get("/assets/app.js", s.port(), false), plain, kPrompt), RawOutcome::ok);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(plain.body, script);
}

TEST(HttpLayer, ASecondServerOnTheSamePortStopsAtStart) {
    ServerProcess first;
    util::TempDir roots("/tmp", "tw-second-");
    // Every directory and the database differ from the first server's; the port is all they share,
    // so it alone can be the reason for stopping.
    std::map<std::string, std::string> own = {
        {"TARNWICKET_DATA_DIR", (roots.path() / "data").string()},
        {"TARNWICKET_CONFIG_DIR", (roots.path() / "config").string()},
        {"TARNWICKET_CACHE_DIR", (roots.path() / "cache").string()},
        {"TARNWICKET_LOG_DIR", (roots.path() / "logs").string()},
        {"TARNWICKET_TEMP_DIR", (roots.path() / "cache" / "tmp").string()},
        {"DATABASE_URL", "sqlite:///" + (roots.path() / "data" / "tarnwicket.db").string()},
        {"HOST", "127.0.0.1"},
        {"PORT", std::to_string(first.port())},
    };
    auto second = util::ChildProcess::spawn({(testing::bin_dir() / "tarnwicket-server").string()},
                                            (roots.path() / "out.txt").string(), own);
    // No value means the process was still running after 20 seconds, so this has to be asserted
    // before the exit code is read.
    auto code = second.wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(code.has_value()) << "the second server kept running";
    EXPECT_EQ(*code, 1);
    std::string out = util::read_file(roots.path() / "out.txt").value_or("");
    EXPECT_NE(out.find("port " + std::to_string(first.port()) + " is already in use"), std::string::npos) << out;
    // It stopped before opening a database of its own.
    EXPECT_FALSE(fs::exists(roots.path() / "data" / "tarnwicket.db"));
    // Every request still reaches the first server.
    for (int i = 0; i < 20; ++i) {
        // Each try opens a new connection. Had both servers managed to listen on the port, the
        // kernel could hand connections to either, and a single try might miss it.
        RawHttp conn(first.port());
        RawAnswer a;
        ASSERT_EQ(conn.request(browser_get("/api/health", first.port()), a, kPrompt), RawOutcome::ok);
        EXPECT_EQ(a.status, 200);
    }
}

// A file system of a few MiB, mounted for the test's life (needs root).
class SmallDisk {
public:
    SmallDisk() : dir_("/tmp", "tw-small-disk-") {
        // Failure is only remembered, since mounting needs privileges the test may not have; the
        // test asks mounted() and skips.
        mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=4m") == 0;
    }
    ~SmallDisk() {
        // A detaching unmount succeeds even while a file there is still open. It runs before the
        // member dir_ is destroyed, so the temporary folder is removed as a plain directory and
        // not as a busy mount point.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& path() const { return dir_.path(); }
    // Takes every byte left.
    void fill() {
        std::ofstream f(dir_.path() / "filler", std::ios::binary);
        std::string block(4096, 'f');
        // The flush after each block passes it to the file system at once, so a full disk shows as
        // a failed stream and ends the loop instead of staying hidden in the buffer.
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
        }
    }
    void free() { fs::remove(dir_.path() / "filler"); }

private:
    util::TempDir dir_;
    bool mounted_ = false;
};

TEST(HttpLayer, AWriteOnAFullDiskAnswers507AndKeepsWhatWasThere) {
    // Declared before the server, so it is destroyed after it and the disk outlives the process
    // that writes to it.
    SmallDisk disk;
    // The message uses the errno left by the failed mount, so no other call may come between the
    // constructor and this line.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // The database and the settings file both live on the small disk, so one full disk reaches
    // both kinds of write.
    ServerProcess s({{"TARNWICKET_DATA_DIR", (disk.path() / "data").string()},
                     {"TARNWICKET_CONFIG_DIR", (disk.path() / "config").string()},
                     {"DATABASE_URL", "sqlite:///" + (disk.path() / "data" / "tarnwicket.db").string()}});
    auto put = [&](const std::string& body) {
        return "PUT /api/settings/schedule HTTP/1.1\r\n" + host_line(s.port()) +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    RawHttp conn(s.port());
    RawAnswer a;
    // One creator and one setting are stored while there is room; they are what the end of the
    // test looks for.
    ASSERT_EQ(conn.request(post(s.port(), "/api/creators", R"({"name": "kept"})"), a, kPrompt), RawOutcome::ok);
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(conn.request(put(R"({"start_hour": 3})"), a, kPrompt), RawOutcome::ok);
    ASSERT_EQ(a.status, 200) << a.body;

    disk.fill();
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"database write", post(s.port(), "/api/creators", R"({"name": "lost"})")},
        {"settings write", put(R"({"start_hour": 5})")},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(conn.request(c.bytes, a, kPrompt), RawOutcome::ok) << c.name;
        EXPECT_EQ(a.status, 507) << c.name << ": " << a.body << "\n" << s.output();
        // Asserted, because the next line reads the detail as a string and would throw if it were
        // absent.
        ASSERT_TRUE(has_detail(a)) << c.name << ": " << a.body;
        EXPECT_NE(json::parse(a.body)["detail"].get<std::string>().find("disk full"), std::string::npos) << a.body;
    }
    // Space is given back before the checks, so they show what the refused writes left behind and
    // not how reads fare on a full disk.
    disk.free();

    ASSERT_EQ(conn.request(browser_get("/api/creators", s.port()), a, kPrompt), RawOutcome::ok);
    auto creators = json::parse(a.body);
    // Exactly one row: the refused creator left none behind, and the earlier one is still there.
    ASSERT_EQ(creators.size(), 1u) << a.body;
    EXPECT_EQ(creators[0]["name"], "kept");
    ASSERT_EQ(conn.request(browser_get("/api/settings", s.port()), a, kPrompt), RawOutcome::ok);
    // Still 3 and not 5, nor a default: the failed save neither took effect nor damaged the
    // earlier settings.
    EXPECT_EQ(json::parse(a.body)["schedule"]["start_hour"], 3) << a.body;
}

}  // namespace
}  // namespace tarnwicket
