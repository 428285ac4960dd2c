/*
 * Speaks HTTP/1.1 over one blocking loopback socket. fill() is the one place that receives: it
 * appends to buf_, and read_answer() takes exactly one answer off the front, leaving later bytes
 * for the next call. A single deadline covers all the fills of an answer, so a slowly dripping
 * server cannot stretch the limit.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

namespace tarnwicket::testing {

using Clock = std::chrono::steady_clock;

namespace {
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
}  // namespace

RawHttp::RawHttp(int port) : port_(port) {
    if (!connect_again()) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
}

RawHttp::~RawHttp() { close(); }

void RawHttp::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawHttp::connect_again() {
    close();
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    buf_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // as browsers do
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close();
        return false;
    }
    return true;
}

bool RawHttp::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the test process. The kernel may take only part of the bytes, hence
        // the offset.
        ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

RawOutcome RawHttp::fill(Clock::time_point deadline) {
    if (fd_ < 0) return RawOutcome::closed;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Also keeps a negative value from poll(), which would take it as no time limit. Less than
        // one millisecond left rounds down to 0 and counts as a timeout.
        if (left <= 0) return RawOutcome::timeout;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        // A hang-up or socket error also wakes poll(); recv() then returns 0 or -1, which is
        // reported as closed.
        if (rc == 0) return RawOutcome::timeout;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return RawOutcome::closed;
        buf_.append(tmp, static_cast<size_t>(n));
        return RawOutcome::ok;
    }
}

RawOutcome RawHttp::read_answer(RawAnswer& out, std::chrono::milliseconds limit) {
    auto t0 = Clock::now();
    auto deadline = t0 + limit;
    out = RawAnswer{};
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (RawOutcome o = fill(deadline); o != RawOutcome::ok) return o;
    // Taken once the whole head is buffered, counted from the start of this call.
    out.first_byte_ms = ms_since(t0);
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    // "HTTP/1.1 200" is 12 characters with the code at offset 9, so the length check keeps the
    // read below inside the string.
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return RawOutcome::closed;
    out.status = std::atoi(head.c_str() + 9);
    // pos stands on the line break before the next header. The head was cut before its blank line,
    // so the last header has no break after it: next is then npos, the rest is taken and the loop
    // ends.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value only.
        out.headers[name] = value;
    }
    if (out.headers["transfer-encoding"].find("chunked") != std::string::npos) {
        for (;;) {
            size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos)
                if (RawOutcome o = fill(deadline); o != RawOutcome::ok) return o;
            // The size is hexadecimal, and stoul stops at a semicolon, so chunk extensions are
            // ignored. For "5", CRLF, "hello", CRLF: eol is 1, the loop waits for 1+2+5+2 = 10
            // bytes, and the body gets 5 bytes from offset 3. The closing zero chunk goes the same
            // way, taking its blank line with it.
            size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
            while (buf_.size() < eol + 2 + size + 2)
                if (RawOutcome o = fill(deadline); o != RawOutcome::ok) return o;
            out.body.append(buf_, eol + 2, size);
            buf_.erase(0, eol + 2 + size + 2);
            if (size == 0) break;
        }
    } else {
        // Without a Content-Length the body is taken as empty.
        size_t need = out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
        while (buf_.size() < need)
            if (RawOutcome o = fill(deadline); o != RawOutcome::ok) return o;
        out.body = buf_.substr(0, need);
        buf_.erase(0, need);
    }
    out.total_ms = ms_since(t0);
    if (out.headers["connection"].find("close") != std::string::npos) close();
    return RawOutcome::ok;
}

RawOutcome RawHttp::request(std::string_view bytes, RawAnswer& out, std::chrono::milliseconds limit) {
    if (fd_ < 0 && !connect_again()) return RawOutcome::closed;
    auto t0 = Clock::now();
    if (!send(bytes)) return RawOutcome::closed;
    RawOutcome o = read_answer(out, limit);
    if (o == RawOutcome::ok) {
        // Replaces the figure from read_answer() so that the time spent sending counts too.
        out.total_ms = ms_since(t0);
    }
    return o;
}

bool RawHttp::closed_within(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        RawOutcome o = fill(deadline);
        if (o == RawOutcome::closed) return true;
        if (o == RawOutcome::timeout) return false;
        // Dropping the data keeps the buffer small, and the deadline stays fixed however much the
        // server sends.
        buf_.clear();
    }
}

std::string browser_get(const std::string& path, int port, bool accept_encoding) {
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string r = "GET " + path + " HTTP/1.1\r\n";
    r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    r += "Connection: keep-alive\r\n";
    r += "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n";
    r += "sec-ch-ua-mobile: ?0\r\n";
    r += "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36\r\n";
    r += "sec-ch-ua-platform: \"Linux\"\r\n";
    r += "Accept: */*\r\n";
    r += "Sec-Fetch-Site: same-origin\r\n";
    r += "Sec-Fetch-Mode: cors\r\n";
    r += "Sec-Fetch-Dest: empty\r\n";
    r += "Referer: " + origin + "/\r\n";
    if (accept_encoding) r += "Accept-Encoding: gzip, deflate, br\r\n";
    // The double line break ends the request head, so this line has to stay last.
    r += "Accept-Language: en-US,en;q=0.9\r\n\r\n";
    return r;
}

}  // namespace tarnwicket::testing
