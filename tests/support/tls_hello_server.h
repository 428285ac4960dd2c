#pragma once
// A TLS server on 127.0.0.1 with a self-signed certificate made at start, which writes down what each
// client offers in its ClientHello (cipher suites, extensions in order, groups, signature algorithms,
// supported versions, ALPN, server name). Chosen "http/1.1", it answers one request with a small page; chosen "h2",
// it reads the client's HTTP/2 opening (preface, SETTINGS, WINDOW_UPDATE, the first HEADERS frame and
// the header fields in it) and hangs up.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwicket::testing {

struct ClientHelloSeen {
    std::vector<uint16_t> ciphers;
    std::vector<uint16_t> extensions;  // in the order sent
    std::vector<uint16_t> groups;
    std::vector<uint16_t> signature_algorithms;
    std::vector<uint16_t> versions;
    std::vector<std::string> alpn;
    std::string server_name;  // empty when none was sent
    std::vector<uint8_t> point_formats;
    std::vector<uint8_t> psk_modes;
    size_t session_id_bytes = 0;
};

struct Http2Opening {
    bool preface = false;
    std::vector<std::pair<uint16_t, uint32_t>> settings;  // in the order sent
    uint32_t window_update = 0;                           // the connection's, 0 when none came
    bool headers_seen = false;
    bool headers_priority = false;
    bool headers_exclusive = false;
    int headers_weight = 0;  // 1..256 when the HEADERS frame carried a priority
    // The request's header fields in the order sent, pseudo-headers included (decoded with the HPACK
    // decoder of the nghttp2 library libcurl itself loads).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string decode_error;  // why `headers` is empty, if it is
};

class TlsHelloServer {
public:
    enum class Protocol { http1, h2 };
    explicit TlsHelloServer(Protocol choose);
    ~TlsHelloServer();
    TlsHelloServer(const TlsHelloServer&) = delete;
    TlsHelloServer& operator=(const TlsHelloServer&) = delete;

    int port() const { return port_; }
    // The certificate is good for 127.0.0.1 and localhost.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
    const std::string& certificate_pem() const { return cert_pem_; }

    std::vector<ClientHelloSeen> hellos() const;
    std::vector<std::string> request_heads() const;  // http1: each request's head as it arrived
    std::optional<Http2Opening> h2_opening() const;  // h2: the first connection's opening

    // Called from OpenSSL's hello callback.
    void record(ClientHelloSeen hello);

private:
    void serve();
    void serve_one(int fd);

    Protocol choose_;
    void* ctx_ = nullptr;  // SSL_CTX
    std::string cert_pem_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<ClientHelloSeen> hellos_;
    std::vector<std::string> heads_;
    std::optional<Http2Opening> h2_;
};

}  // namespace tarnwicket::testing
