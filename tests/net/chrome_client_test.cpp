#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include "net/chrome_client.h"
#include "support/page_server.h"
#include "support/test_env.h"
#include "support/tls_hello_server.h"

namespace tarnwicket {
namespace {

// A plain HTTP server on loopback that keeps every request head byte for byte, so the order and the
// spelling of header names can be checked (parsing servers hand them over sorted or folded).
class RawRecorder {
public:
    RawRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t r = ::recv(c, buf, sizeof buf, 0);
                    if (r <= 0) break;
                    head.append(buf, static_cast<size_t>(r));
                }
                {
                    std::lock_guard lock(mu_);
                    heads_.push_back(head);
                }
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~RawRecorder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<std::string> heads() const {
        std::lock_guard lock(mu_);
        return heads_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<std::string> heads_;
};

// The header lines of a request head, in order, without the request line.
net::Headers header_lines(const std::string& head) {
    net::Headers out;
    size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const size_t next = head.find("\r\n", at + 2);
        if (next == std::string::npos || next == at + 2) break;
        const std::string line = head.substr(at + 2, next - at - 2);
        const size_t colon = line.find(':');
        out.emplace_back(line.substr(0, colon), colon == std::string::npos ? "" : line.substr(colon + 2));
        at = next;
    }
    return out;
}

std::vector<std::string> names(const net::Headers& h) {
    std::vector<std::string> out;
    for (const auto& kv : h) out.push_back(kv.first);
    return out;
}

std::string gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A body that shows where each byte sits, so a piece out of place or lost shows.
std::string numbered_body(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

TEST(ChromeClient, SendsChromesHeadersInChromesOrderWithCallerHeadersInPlace) {
    struct Case {
        const char* what;
        net::Headers caller;
        std::vector<std::string> expected_names;
        std::map<std::string, std::string> expected_values;
    };
    const std::vector<std::string> chrome_order = {
        "Host", "Connection", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "Upgrade-Insecure-Requests",
        "User-Agent", "Accept", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-User", "Sec-Fetch-Dest",
        "Accept-Encoding", "Accept-Language"};
    const std::vector<Case> cases = {
        {"defaults", {}, chrome_order,
         {{"User-Agent", net::CHROME_USER_AGENT},
          {"Connection", "keep-alive"},
          {"sec-ch-ua-platform", "\"Windows\""},
          {"Accept-Encoding", "gzip, deflate, br"}}},
        {"overrides keep the default's place, a cookie and referrer go where Chrome puts them, new ones last, "
         "an empty value drops the default",
         {{"X-Extra", "1"},
          {"cookie", "a=1; b=2"},
          {"user-agent", "Custom/1.0"},
          {"Referer", "https://www.example.test/"},
          {"Upgrade-Insecure-Requests", ""},
          {"ACCEPT", "*/*"}},
         {"Host", "Connection", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "user-agent", "ACCEPT",
          "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-User", "Sec-Fetch-Dest", "Referer", "Accept-Encoding",
          "Accept-Language", "cookie", "X-Extra"},
         {{"user-agent", "Custom/1.0"}, {"ACCEPT", "*/*"}, {"cookie", "a=1; b=2"}, {"X-Extra", "1"}}},
        {"a dropped Accept-Encoding is not put back by the library, identity is sent as given",
         {{"Accept-Encoding", ""}, {"Sec-Fetch-User", ""}, {"Upgrade-Insecure-Requests", ""}},
         {"Host", "Connection", "sec-ch-ua", "sec-ch-ua-mobile", "sec-ch-ua-platform", "User-Agent", "Accept",
          "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest", "Accept-Language"},
         {}},
        {"identity", {{"Accept-Encoding", "identity"}}, chrome_order, {{"Accept-Encoding", "identity"}}},
    };
    RawRecorder server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::RequestOptions o;
        o.headers = c.caller;
        auto r = net::chrome_get(server.url("/page"), o);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.body, "ok");
        const auto heads = server.heads();
        ASSERT_FALSE(heads.empty());
        EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), "GET /page HTTP/1.1");
        const auto lines = header_lines(heads.back());
        EXPECT_EQ(names(lines), c.expected_names);
        for (const auto& expected : c.expected_values) {
            const std::string& name = expected.first;
            auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& kv) { return kv.first == name; });
            ASSERT_NE(it, lines.end()) << name;
            EXPECT_EQ(it->second, expected.second) << name;
        }
    }
}

TEST(ChromeClient, DecodesEveryCompressionItOffers) {
    const std::string text(3000, 'z');
    // "decoded from brotli; " eight times, compressed by the reference brotli encoder.
    const std::string brotli("\x1b\xa7\x00\xf8\xc5\x6d\x6c\x5d\xcf\xf7\x3d\xb3\x11\x04\x42\x94\x20\x28\xa2\x5b\x91"
                             "\x10\x0e\x77\x25\xdf\xd7\xe8\xf2\x3b\x04",
                             31);
    std::string brotli_text;
    for (int i = 0; i < 8; ++i) brotli_text += "decoded from brotli; ";
    testing::PageServer peer;
    peer.handle("/gz", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(text), "text/plain");
    });
    peer.handle("/br", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "br");
        res.set_content(brotli, "text/plain");
    });
    struct Case {
        const char* path;
        const std::string& expected;
    };
    for (const Case& c : {Case{"/gz", text}, Case{"/br", brotli_text}}) {
        SCOPED_TRACE(c.path);
        auto r = net::chrome_get(peer.url(c.path));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.body, c.expected);
        std::string pieces;
        auto s = net::chrome_stream({"GET", peer.url(c.path), {}, std::nullopt, {}, {}},
                                    {nullptr, [&](std::string_view p) { return pieces.append(p), true; }, 100});
        ASSERT_TRUE(s.ok()) << s.error;
        EXPECT_EQ(pieces, c.expected);
    }
}

TEST(ChromeClient, StreamsTheBodyInFixedPiecesAfterTheFinalHead) {
    struct Case {
        size_t body_bytes;
        size_t piece_bytes;
        std::vector<size_t> expected_sizes;
    };
    const std::vector<Case> cases = {
        {200000, 65536, {65536, 65536, 65536, 3392}},
        {131072, 65536, {65536, 65536}},
        {10, 65536, {10}},
        {0, 65536, {}},
        {2500, 1000, {1000, 1000, 500}},
    };
    testing::PageServer peer;
    std::string body;
    peer.handle("/data", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Kind", "media");
        res.set_content(body, "application/octet-stream");
    });
    peer.handle("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/data"); });
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.body_bytes) + " bytes in pieces of " + std::to_string(c.piece_bytes));
        body = numbered_body(c.body_bytes);
        std::vector<std::string> events;
        std::string joined;
        std::vector<size_t> sizes;
        net::StreamHandlers h;
        h.piece_bytes = c.piece_bytes;
        h.on_head = [&](long status, const net::Headers& headers) {
            std::string kind;
            for (const auto& [k, v] : headers)
                if (k == "X-Kind") kind = v;
            events.push_back("head " + std::to_string(status) + " " + kind);
            return true;
        };
        h.on_piece = [&](std::string_view p) {
            events.push_back("piece");
            sizes.push_back(p.size());
            joined.append(p);
            return true;
        };
        auto r = net::chrome_stream({"GET", peer.url("/moved"), {}, std::nullopt, {}, {}}, h);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(r.final_url, peer.url("/data"));
        EXPECT_EQ(sizes, c.expected_sizes);
        EXPECT_TRUE(joined == body);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "head 200 media");
        EXPECT_EQ(std::count(events.begin(), events.end(), "head 200 media"), 1);
    }
}

TEST(ChromeClient, AHandlerThatRefusesStopsTheTransferWithAnError) {
    testing::PageServer peer;
    const std::string body = numbered_body(300000);
    peer.handle("/data", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    // The status check of a download: a missing file never reaches the piece handler.
    int pieces = 0;
    auto missing = net::chrome_stream({"GET", peer.url("/gone"), {}, std::nullopt, {}, {}},
                                      {[](long status, const net::Headers&) { return status == 200; },
                                       [&](std::string_view) { return ++pieces, true; }});
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.error.empty());
    EXPECT_FALSE(missing.transport_ok());
    EXPECT_EQ(pieces, 0);

    // Refusing after the first piece ends the transfer there.
    pieces = 0;
    auto cut = net::chrome_stream({"GET", peer.url("/data"), {}, std::nullopt, {}, {}},
                                  {nullptr, [&](std::string_view) { return ++pieces, false; }, 1000});
    EXPECT_EQ(pieces, 1);
    EXPECT_FALSE(cut.error.empty());
    EXPECT_EQ(cut.error, missing.error);
    EXPECT_FALSE(cut.ok());

    // The last, short piece can be refused too.
    pieces = 0;
    auto last = net::chrome_stream({"GET", peer.url("/data"), {}, std::nullopt, {}, {}},
                                   {nullptr, [&](std::string_view p) { return ++pieces, p.size() == 65536; }});
    EXPECT_EQ(pieces, 5);
    EXPECT_FALSE(last.ok());
}

TEST(ChromeClient, ATransferThatOutlastsItsTimeLimitEndsWithAnError) {
    testing::PageServer peer;
    std::atomic<int> sent{0};
    peer.handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
            if (sent >= 100) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++sent;
            return sink.write(std::string(1000, 'x').data(), 1000);
        });
    });
    net::HttpRequest rq{"GET", peer.url("/slow"), {}, std::nullopt, {}, {}};
    rq.options.timeout = std::chrono::milliseconds(600);
    size_t got = 0;
    auto r = net::chrome_stream(rq, {nullptr, [&](std::string_view p) { return got += p.size(), true; }, 1000});
    EXPECT_FALSE(r.error.empty());
    EXPECT_FALSE(r.ok());
    // Pieces arrived while the transfer ran, and it did not wait for the whole body.
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 100u * 1000);
    auto buffered = net::chrome_get(peer.url("/slow"), rq.options);
    EXPECT_FALSE(buffered.error.empty());
}

TEST(ChromeClient, ProxyFromTheEnvironmentIsNeverUsed) {
    testing::PageServer proxy;
    proxy.page("/p", "proxied");
    RawRecorder server;
    testing::EnvGuard env({{"http_proxy", proxy.url("")},
                           {"HTTP_PROXY", proxy.url("")},
                           {"https_proxy", proxy.url("")},
                           {"ALL_PROXY", proxy.url("")},
                           {"no_proxy", ""}});
    auto r = net::chrome_get(server.url("/direct"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "ok");
    EXPECT_TRUE(proxy.requests().empty());
}

std::string hex_list(const std::vector<uint16_t>& v) {
    std::string out;
    char buf[8];
    for (uint16_t x : v) {
        std::snprintf(buf, sizeof buf, "%s%04x", out.empty() ? "" : ",", x);
        out += buf;
    }
    return out;
}

class ChromeTls : public ::testing::Test {
protected:
    void TearDown() override { net::set_extra_trusted_certificate_for_tests(std::nullopt); }
};

// What a desktop Chrome offers, in its order, without its GREASE values.
const std::vector<uint16_t> CHROME_CIPHERS = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                              0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> CHROME_GROUPS = {0x001d, 0x0017, 0x0018};
const std::vector<uint16_t> CHROME_SIGNATURE_ALGORITHMS = {0x0403, 0x0804, 0x0401, 0x0503,
                                                           0x0805, 0x0501, 0x0806, 0x0601};
// Chrome's extension set, also without GREASE (its order is shuffled per connection; padding only
// where the hello's length calls for it).
const std::vector<uint16_t> CHROME_EXTENSIONS = {0,  5,  10, 11, 13, 16, 18, 21, 23,
                                                 27, 35, 43, 45, 51, 17513, 65037, 65281};

TEST_F(ChromeTls, TheClientHelloOffersChromesCiphersGroupsSignaturesAndAlpnInChromesOrder) {
    testing::TlsHelloServer server(testing::TlsHelloServer::Protocol::http1);
    net::set_extra_trusted_certificate_for_tests(server.certificate_pem());
    // By address (no server name, as Chrome) and by name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const size_t before = server.hellos().size();
        auto r = net::chrome_get(server.url("/secure", host));
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.body, "secure");

        const auto hellos = server.hellos();
        ASSERT_EQ(hellos.size(), before + 1);
        const auto& h = hellos.back();
        std::printf("ClientHello to %s\n  ciphers:    %s\n  extensions: %s\n  groups:     %s\n  sigalgs:    %s\n"
                    "  versions:   %s\n",
                    host.c_str(), hex_list(h.ciphers).c_str(), hex_list(h.extensions).c_str(),
                    hex_list(h.groups).c_str(), hex_list(h.signature_algorithms).c_str(), hex_list(h.versions).c_str());

        // OpenSSL signals secure renegotiation by a cipher value at the end; Chrome uses an extension.
        std::vector<uint16_t> ciphers = h.ciphers;
        if (!ciphers.empty() && ciphers.back() == 0x00ff) ciphers.pop_back();
        EXPECT_EQ(hex_list(ciphers), hex_list(CHROME_CIPHERS));
        EXPECT_EQ(hex_list(h.groups), hex_list(CHROME_GROUPS));
        EXPECT_EQ(hex_list(h.signature_algorithms), hex_list(CHROME_SIGNATURE_ALGORITHMS));
        EXPECT_EQ(hex_list(h.versions), hex_list({0x0304, 0x0303}));
        EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
        EXPECT_EQ(h.server_name, host == "localhost" ? host : "");
        std::printf("  point formats: %zu, psk modes: %zu, session id: %zu bytes\n", h.point_formats.size(),
                    h.psk_modes.size(), h.session_id_bytes);
        // Every extension sent is one Chrome sends too (no encrypt_then_mac, no post_handshake_auth);
        // status_request, the certificate timestamps and the session ticket are among them.
        for (uint16_t e : h.extensions)
            EXPECT_NE(std::find(CHROME_EXTENSIONS.begin(), CHROME_EXTENSIONS.end(), e), CHROME_EXTENSIONS.end())
                << "extension " << e << " is not one Chrome sends";
        for (int e : {5, 10, 13, 16, 18, 23, 35, 43, 45, 51})
            EXPECT_NE(std::find(h.extensions.begin(), h.extensions.end(), e), h.extensions.end())
                << "extension " << e << " missing";

        // The request over TLS carries the same headers as over plain HTTP.
        const auto heads = server.request_heads();
        ASSERT_FALSE(heads.empty());
        const auto lines = header_lines(heads.back());
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].first, "Host");
        EXPECT_EQ(lines[2].first, "sec-ch-ua");
    }
}

TEST_F(ChromeTls, WithoutTheTestsTrustTheSelfSignedServerIsRefused) {
    testing::TlsHelloServer server(testing::TlsHelloServer::Protocol::http1);
    auto r = net::chrome_get(server.url("/secure"));
    EXPECT_FALSE(r.transport_ok());
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(server.request_heads().empty());
}

TEST_F(ChromeTls, SpeaksHttp2WhenTheServerChoosesIt) {
    testing::TlsHelloServer server(testing::TlsHelloServer::Protocol::h2);
    net::set_extra_trusted_certificate_for_tests(server.certificate_pem());
    net::RequestOptions o;
    o.timeout = std::chrono::seconds(5);
    auto r = net::chrome_get(server.url("/h2"), o);  // the server hangs up after the opening
    EXPECT_FALSE(r.ok());
    const auto opening = server.h2_opening();
    ASSERT_TRUE(opening.has_value());
    EXPECT_TRUE(opening->preface);
    EXPECT_TRUE(opening->headers_seen);
    std::string settings;
    for (const auto& [id, value] : opening->settings) settings += std::to_string(id) + "=" + std::to_string(value) + " ";
    std::printf("HTTP/2 SETTINGS: %s WINDOW_UPDATE: %u HEADERS priority: %d exclusive: %d weight: %d\n",
                settings.c_str(), opening->window_update, opening->headers_priority, opening->headers_exclusive,
                opening->headers_weight);
    EXPECT_FALSE(opening->settings.empty());
    // Chrome turns server push off.
    EXPECT_NE(std::find(opening->settings.begin(), opening->settings.end(), std::pair<uint16_t, uint32_t>{2, 0}),
              opening->settings.end());
    EXPECT_EQ(opening->headers_weight, 256);

    // Over HTTP/2 the same headers go in the same order, in lower case, without Host and Connection;
    // the pseudo-headers come first, in libcurl's order.
    ASSERT_FALSE(opening->headers.empty()) << opening->decode_error;
    std::printf("HTTP/2 header fields:");
    for (const auto& kv : opening->headers) std::printf(" %s", kv.first.c_str());
    std::printf("\n");
    EXPECT_EQ(names(opening->headers),
              (std::vector<std::string>{":method", ":path", ":scheme", ":authority", "sec-ch-ua", "sec-ch-ua-mobile",
                                        "sec-ch-ua-platform", "upgrade-insecure-requests", "user-agent", "accept",
                                        "sec-fetch-site", "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest",
                                        "accept-encoding", "accept-language"}));
    EXPECT_EQ(opening->headers[3].second, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(opening->headers[8].second, net::CHROME_USER_AGENT);
}

}  // namespace
}  // namespace tarnwicket
