#pragma once
// HTTP/1.1 on a bare TCP connection to 127.0.0.1: the bytes go out exactly as given (malformed ones
// too) and answers are read as they come, kept-alive, the way browsers and hostile pages talk to the
// server. For the HTTP tests and the load benchmark.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tarnwicket::testing {

struct RawAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    double first_byte_ms = 0;  // from the request's last byte sent
    double total_ms = 0;
};

enum class RawOutcome { ok, timeout, closed };

class RawHttp {
public:
    explicit RawHttp(int port);  // connects at once; throws when it cannot
    ~RawHttp();
    RawHttp(const RawHttp&) = delete;
    RawHttp& operator=(const RawHttp&) = delete;

    bool open() const { return fd_ >= 0; }
    void close();
    // False when the server is gone.
    bool send(std::string_view bytes);
    // One answer (Content-Length or chunked); the connection is closed when the server said so.
    RawOutcome read_answer(RawAnswer& out, std::chrono::milliseconds limit);
    // Sends and reads one answer, connecting again first when the server closed the connection.
    RawOutcome request(std::string_view bytes, RawAnswer& out, std::chrono::milliseconds limit);
    // True when the server closes the connection within `limit` (what it sends meanwhile is dropped).
    bool closed_within(std::chrono::milliseconds limit);

private:
    bool connect_again();
    RawOutcome fill(std::chrono::steady_clock::time_point deadline);
    int port_;
    int fd_ = -1;
    std::string buf_;
};

// A GET as a current desktop browser sends it from the UI's own page; with its Accept-Encoding or
// without one.
std::string browser_get(const std::string& path, int port, bool accept_encoding = true);

}  // namespace tarnwicket::testing
