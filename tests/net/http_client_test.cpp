/*
 * Exercises the net client with real HTTP requests to a page server owned by the fixture. Each
 * test builds its own fixture, so routes and request logs do not carry over between tests. Many
 * requests go to an echo route that returns what arrived as JSON, letting a test check what was
 * really sent; where the answer cannot show that, the server's request log is read instead.
 * Results are judged on two levels: transport_ok() tells whether an exchange completed, while ok()
 * also needs a good status.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http_client.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "util/files.h"

namespace tarnwicket {
namespace {

using nlohmann::json;

// Echoes what arrived: method, body, content type and the headers a test asks about.
void echo(const httplib::Request& req, httplib::Response& res) {
    json j;
    j["method"] = req.method;
    j["body"] = req.body;
    j["content_type"] = req.get_header_value("Content-Type");
    j["x_one"] = req.get_header_value("X-One");
    j["auth"] = req.get_header_value("Authorization");
    j["files"] = json::object();
    // Multipart parts are keyed by field name, so a test looks a part up by name, not by position.
    // Their content passes through JSON, and dump() throws on invalid UTF-8, so uploads checked
    // this way must be valid text.
    for (const auto& [name, f] : req.files) j["files"][name] = {{"filename", f.filename}, {"content", f.content},
                                                                {"content_type", f.content_type}};
    res.set_header("X-Answer", "yes");
    res.set_content(j.dump(), "application/json");
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { peer_.handle("/echo", echo); }
    testing::PageServer peer_;
};

TEST_F(HttpClient, GetSendsHeadersAndReadsStatusBodyAndAnswerHeaders) {
    net::RequestOptions o;
    o.headers = {{"X-One", "1"}, {"Authorization", "Bearer t0k"}};
    auto r = net::get(peer_.url("/echo"), o);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 200);
    auto j = r.json();
    EXPECT_EQ(j["method"], "GET");
    EXPECT_EQ(j["x_one"], "1");
    EXPECT_EQ(j["auth"], "Bearer t0k");
    // The server set this header as X-Answer; asking in lower case shows that lookup ignores case.
    EXPECT_EQ(r.header("x-answer").value_or(""), "yes");
    EXPECT_EQ(r.final_url, peer_.url("/echo"));

    auto missing = net::get(peer_.url("/nothing-here"));
    // A 404 is a completed exchange: transport_ok() holds and only ok() fails.
    EXPECT_TRUE(missing.transport_ok());
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpClient, BodiesOfEveryKindArrive) {
    auto js = net::post_json(peer_.url("/echo"), json{{"k", "值"}});
    ASSERT_TRUE(js.ok()) << js.error;
    EXPECT_EQ(js.json()["content_type"], "application/json");
    // Compared after parsing, because a non-ASCII value may be written raw or as an escape and
    // still be the same JSON.
    EXPECT_EQ(json::parse(js.json()["body"].get<std::string>()), (json{{"k", "值"}}));

    auto raw = net::post(peer_.url("/echo"), "a=1&b=2", "application/x-www-form-urlencoded");
    ASSERT_TRUE(raw.ok()) << raw.error;
    EXPECT_EQ(raw.json()["body"], "a=1&b=2");
    EXPECT_EQ(raw.json()["content_type"], "application/x-www-form-urlencoded");

    testing::ScratchRoots roots;
    auto file = roots.dir() / "upload.bin";
    std::string bytes(100000, '\0');
    // Plain letters keep the echoed JSON valid UTF-8. The length is no multiple of 26, so the last
    // byte, index 99999, is 'd' (99999 % 26 = 3).
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    { std::ofstream(file, std::ios::binary) << bytes; }
    // The stream above lived in its own block, so it is flushed and closed before the client opens
    // the file.
    auto put = net::put_file(peer_.url("/echo"), file, "audio/mpeg");
    ASSERT_TRUE(put.ok()) << put.error;
    EXPECT_EQ(put.json()["method"], "PUT");
    EXPECT_EQ(put.json()["content_type"], "audio/mpeg");
    EXPECT_EQ(put.json()["body"].get<std::string>().size(), bytes.size());
    // An unreadable file must show as a transport failure, not as an upload with an empty body.
    EXPECT_FALSE(net::put_file(peer_.url("/echo"), roots.dir() / "missing.bin", "x/y").transport_ok());

    // One part carries inline text, the other reads from disk and is announced under a name
    // different from the file's own.
    auto mp = net::post_multipart(peer_.url("/echo"), {{"meta", "{\"a\":1}", std::nullopt, "", "application/json"},
                                                       {"file", "", file, "clip.mp3", "audio/mpeg"}});
    ASSERT_TRUE(mp.ok()) << mp.error;
    auto files = mp.json()["files"];
    EXPECT_EQ(files["meta"]["content"], "{\"a\":1}");
    EXPECT_EQ(files["file"]["filename"], "clip.mp3");
    EXPECT_EQ(files["file"]["content_type"], "audio/mpeg");
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both 100000-byte
    // strings.
    EXPECT_TRUE(files["file"]["content"].get<std::string>() == bytes);
}

TEST_F(HttpClient, HeadAndDeleteUseTheirVerbs) {
    auto h = net::head(peer_.url("/echo"));
    EXPECT_EQ(h.status, 200);
    EXPECT_TRUE(h.body.empty());
    auto d = net::del(peer_.url("/echo"));
    ASSERT_TRUE(d.ok()) << d.error;
    EXPECT_EQ(d.json()["method"], "DELETE");
    // A HEAD answer has no body to echo the verb, so the server's log has to prove it.
    auto seen = peer_.requests_to("/echo");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "HEAD");
}

TEST_F(HttpClient, RedirectsFollowedOrNotAndLimited) {
    peer_.handle("/r1", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        // The first hop uses a relative Location and the second an absolute one, so both forms get
        // resolved on the way to /echo.
        res.set_header("Location", "/r2");
    });
    peer_.handle("/r2", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", peer_.url("/echo"));
    });
    auto followed = net::get(peer_.url("/r1"));
    ASSERT_TRUE(followed.ok()) << followed.error;
    EXPECT_EQ(followed.final_url, peer_.url("/echo"));
    EXPECT_EQ(followed.header("X-Answer").value_or(""), "yes") << "headers are those of the final answer";
    EXPECT_FALSE(followed.header("Location").has_value());

    net::RequestOptions off;
    off.follow_redirects = false;
    auto stay = net::get(peer_.url("/r1"), off);
    EXPECT_EQ(stay.status, 302);
    EXPECT_EQ(stay.header("location").value_or(""), "/r2");
    EXPECT_EQ(stay.final_url, peer_.url("/r1"));

    net::RequestOptions one;
    // Reaching /echo takes two hops, /r1 to /r2 to /echo, so a limit of one must end in an error.
    one.max_redirects = 1;
    auto limited = net::get(peer_.url("/r1"), one);
    EXPECT_FALSE(limited.ok());
    EXPECT_FALSE(limited.error.empty());

    // A redirect to another scheme (file://, …) is never followed.
    peer_.handle("/to-file", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "file:///etc/passwd");
    });
    auto file = net::get(peer_.url("/to-file"));
    EXPECT_FALSE(file.ok());
    EXPECT_EQ(file.body.find("root:"), std::string::npos);
}

TEST_F(HttpClient, ProxyFromTheEnvironmentIsNeverUsed) {
    testing::PageServer proxy;
    proxy.handle("/echo", echo);
    testing::EnvGuard env({{"http_proxy", proxy.url("")},
                           {"HTTP_PROXY", proxy.url("")},
                           {"https_proxy", proxy.url("")},
                           {"ALL_PROXY", proxy.url("")},
                           {"no_proxy", ""}});
    auto r = net::get(peer_.url("/echo"));
    ASSERT_TRUE(r.ok()) << r.error;
    // A successful answer alone would not tell which route was taken; the two request logs do.
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(peer_.requests_to("/echo").size(), 1u);
}

TEST_F(HttpClient, TimeLimitAndSizeLimitEndTheTransferWithAnError) {
    peer_.handle("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });
    net::RequestOptions quick;
    // The handler sleeps 1500 ms, well past this 200 ms limit, so the client has to give up first.
    quick.timeout = std::chrono::milliseconds(200);
    auto r = net::get(peer_.url("/slow"), quick);
    EXPECT_FALSE(r.transport_ok());
    EXPECT_FALSE(r.error.empty());

    peer_.page("/big", std::string(50000, 'x'));
    net::RequestOptions small;
    small.max_response_bytes = 1000;
    auto big = net::get(peer_.url("/big"), small);
    // Exceeding the size limit counts as a transport failure even though the server answered, and
    // the kept body stays within the 1000 bytes.
    EXPECT_FALSE(big.transport_ok());
    EXPECT_LE(big.body.size(), 1000u);

    auto refused = net::get("http://127.0.0.1:" + std::to_string(testing::free_port()) + "/");
    // Status 0 means no HTTP answer was received at all.
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.error.empty());
}

TEST_F(HttpClient, ManyThreadsAtOnce) {
    // Atomic because all eight threads increment it; a plain int would lose counts.
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (net::get(peer_.url("/echo")).ok()) ++ok;
        });
    // The threads hold references to ok and peer_, so they must finish before the count is read (8
    // threads × 10 requests = 80) and before either goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace tarnwicket
