/*
 * Starts the real server program and checks its HTTP answers from outside: routing with and
 * without a UI folder, paths that try to climb out of that folder, malformed input, and the rules
 * for Host and Origin headers. Most tests start a server of their own; the ones with a UI share
 * one server and one folder for the whole suite, so they must not change either. Errors are
 * expected as a JSON object with a "detail" member, even for paths that look like pages.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"

namespace tarnwicket {
namespace {

namespace fs = std::filesystem;
using testing::http_get;
using testing::http_send;
using testing::ServerProcess;

bool json_detail(const testing::HttpAnswer& a) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object, so the result is false instead of a throw.
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() && j.contains("detail");
}

TEST(ServerWithoutUi, OnlyTheApiAnswers) {
    ServerProcess s;
    auto h = http_get(s.port(), "/api/health");
    EXPECT_EQ(h.status, 200);
    // Compared as parsed JSON, so spacing does not matter here; the 404 bodies below are compared
    // byte for byte.
    EXPECT_EQ(nlohmann::json::parse(h.body), nlohmann::json({{"status", "ok"}}));
    // Without a UI, page paths and unknown API paths get the same answer, and "/" is no exception.
    for (const char* p : {"/", "/settings", "/index.html", "/api/nope", "/assets/app.js"}) {
        auto a = http_get(s.port(), p);
        EXPECT_EQ(a.status, 404) << p;
        EXPECT_EQ(a.body, R"({"detail":"Not Found"})") << p;
    }
    EXPECT_NE(s.output().find("frontend dist not found, skipping static mount (dev mode)"), std::string::npos);
}

class ServerWithUi : public ::testing::Test {
protected:
    // Runs once before the suite's first test. The files are written before the server starts, so
    // it finds a complete folder.
    static void SetUpTestSuite() {
        ui_ = new util::TempDir("/tmp", "tw-ui-");
        fs::path d = ui_->path() / "dist";
        fs::create_directories(d / "assets");
        std::ofstream(d / "index.html") << "<!doctype html><title>index</title>";
        std::ofstream(d / "favicon.ico") << "ICON";
        std::ofstream(d / "assets" / "app.js") << "console.log(1)";
        // This lies beside dist, not in it: one step up from the served folder reaches it, which
        // is what the path test below tries.
        std::ofstream(ui_->path() / "secret.txt") << "SECRET";
        // The value has two spaces on each side, so the pages are served only if the server trims
        // it.
        server_ = new ServerProcess({{"TARNWICKET_FRONTEND_DIST", "  " + d.string() + "  "}});
    }
    static void TearDownTestSuite() {
        // The server goes first, so its folder still exists while it is running.
        delete server_;
        delete ui_;
    }
    static util::TempDir* ui_;
    static ServerProcess* server_;
};
// Static members declared in a class need a definition outside it. They stay null until the suite
// is set up.
util::TempDir* ServerWithUi::ui_ = nullptr;
ServerProcess* ServerWithUi::server_ = nullptr;

TEST_F(ServerWithUi, RoutesFilesAndTheFallback) {
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    // An unknown path such as /settings gets the index page, so that the UI can route it itself.
    // Paths under /assets/ and paths starting with /api do not fall back: a missing script is a
    // 404, and so is /apiary, although it only shares the first letters.
    const Case cases[] = {
        {"/", 200, "<!doctype html><title>index</title>"},
        {"/settings", 200, "<!doctype html><title>index</title>"},
        {"/timeline/42", 200, "<!doctype html><title>index</title>"},
        {"/favicon.ico", 200, "ICON"},
        {"/assets/app.js", 200, "console.log(1)"},
        {"/assets/missing.js", 404, R"({"detail":"Not Found"})"},
        {"/apiary", 404, R"({"detail":"Not Found"})"},
        {"/api/unknown/thing", 404, R"({"detail":"Not Found"})"},
        {"/api/health", 200, R"({"status":"ok"})"},
    };
    for (const auto& c : cases) {
        auto a = http_get(server_->port(), c.path);
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
    EXPECT_NE(server_->output().find("frontend dist mounted: "), std::string::npos);
}

TEST_F(ServerWithUi, NoPathLeavesTheUiDirectory) {
    // The same climb is written plainly and percent-encoded: %2e is a dot, %2F a slash and %5c a
    // backslash. /assets/../../secret.txt goes up from dist/assets to dist and then to the folder
    // holding the secret. The double-slash forms try an absolute path instead.
    for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/assets/../../secret.txt",
                          "/assets/%2e%2e/%2e%2e/secret.txt", "//etc/passwd", "/%2Fetc%2Fpasswd", "/..%5csecret.txt",
                          "/a/b/../../../secret.txt"}) {
        httplib::Client c("127.0.0.1", server_->port());
        auto r = c.Get(p);
        if (!r) continue;  // the client refused to send it: nothing left the directory either
        // The status is left open, since the index page or an error are both fine; only the
        // contents matter. "root:" is how an entry in /etc/passwd begins.
        EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << p;
        EXPECT_EQ(r->body.find("root:"), std::string::npos) << p;
    }
}

TEST(ServerInput, BadInputGetsAJsonDetailAndNeverStopsTheServer) {
    ServerProcess s;
    struct Case {
        const char* name;
        std::string method, path, body, type;
    };
    // 10 MiB, or 10485760 bytes.
    std::string big(10 * 1024 * 1024, 'x');
    // The bytes ff and fe cannot occur in valid UTF-8.
    std::string bad_utf8 = "{\"name\": \"\xff\xfe\"}";
    const Case cases[] = {
        {"malformed json", "POST", "/api/health", "{not json", "application/json"},
        {"big body", "POST", "/api/health", big, "application/json"},
        {"absurd path", "GET", "/api/" + std::string(6000, 'a'), "", ""},
        {"nul in path", "GET", "/api/%00", "", ""},
        {"invalid utf8 path", "GET", "/api/%ff%fe", "", ""},
        {"bad utf8 body", "POST", "/api/health", bad_utf8, "application/json"},
    };
    for (const auto& c : cases) {
        testing::HttpAnswer a = c.method == "GET" ? http_get(s.port(), c.path)
                                                  : http_send(s.port(), c.method, c.path, c.body, c.type);
        // Any 4xx will do, as the exact code differs by case; a 5xx would mean the input was
        // treated as the server's own failure.
        EXPECT_GE(a.status, 400) << c.name;
        EXPECT_LT(a.status, 500) << c.name;
        EXPECT_TRUE(json_detail(a)) << c.name << ": " << a.body;
        // Asked after each case, so a crash is blamed on the input that caused it.
        EXPECT_EQ(http_get(s.port(), "/api/health").status, 200) << "server down after " << c.name;
    }
}

TEST(ServerOrigins, ForeignHostsAndCrossSiteWritesAreRefused) {
    ServerProcess s;
    std::string own = "127.0.0.1:" + std::to_string(s.port());
    struct Case {
        const char* name;
        std::string method;
        std::map<std::string, std::string> headers;
        int status;
    };
    // Writes go to a path that has no route, so the status tells how far they got: 403 means the
    // origin was refused, and 404 means it was accepted and only the route was missing. A foreign
    // origin may still read, but a foreign Host is refused even for a GET.
    const Case cases[] = {
        {"own host", "GET", {{"Host", own}}, 200},
        {"localhost name", "GET", {{"Host", "localhost:" + std::to_string(s.port())}}, 200},
        {"rebinding host", "GET", {{"Host", "attacker.example:" + std::to_string(s.port())}}, 403},
        {"foreign origin read", "GET", {{"Origin", "https://evil.example"}}, 200},
        {"foreign origin write", "POST", {{"Origin", "https://evil.example"}}, 403},
        {"own origin write", "POST", {{"Origin", "http://" + own}}, 404},
        {"dev origin write", "POST", {{"Origin", "http://localhost:5173"}}, 404},
        {"no origin write", "POST", {}, 404},
    };
    for (const auto& c : cases) {
        auto a = c.method == "GET" ? http_get(s.port(), "/api/health", c.headers)
                                   : http_send(s.port(), "POST", "/api/health-nope", "{}", "application/json", c.headers);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        // The health answer has no "detail", so successes are exempt.
        EXPECT_TRUE(json_detail(a) || a.status == 200) << c.name;
    }
}

TEST(ServerOrigins, DevelopmentOriginsGetCorsAndOthersDoNot) {
    ServerProcess s;
    auto dev = http_get(s.port(), "/api/health", {{"Origin", "http://127.0.0.1:5173"}});
    EXPECT_EQ(dev.headers["Access-Control-Allow-Origin"], "http://127.0.0.1:5173");
    // Only the port differs from the accepted origin, which shows that the whole origin is
    // compared and not just the host.
    auto other = http_get(s.port(), "/api/health", {{"Origin", "http://127.0.0.1:5174"}});
    EXPECT_EQ(other.headers.count("Access-Control-Allow-Origin"), 0u);

    httplib::Client c("127.0.0.1", s.port());
    // This is the preflight a browser sends before a cross-origin PUT with a content-type header.
    // The answer must name the calling origin, the method and the header, or the browser will not
    // send the real request.
    auto pre = c.Options("/api/health", {{"Origin", "http://localhost:5173"},
                                          {"Access-Control-Request-Method", "PUT"},
                                          {"Access-Control-Request-Headers", "content-type"}});
    // The result is empty if the connection failed, and the lines below dereference it.
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 200);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("PUT"), std::string::npos);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "content-type");
}

}  // namespace
}  // namespace tarnwicket
