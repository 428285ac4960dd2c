/*
 * Runs a loopback TLS listener on a background thread and keeps what clients send for a test to
 * read. The constructor makes the certificate, context and listening socket, then starts serve(),
 * which takes one connection at a time and hands it to serve_one(). During SSL_accept, OpenSSL
 * calls on_hello, which parses the ClientHello and stores it through record(), and on_alpn, which
 * settles the protocol. After the handshake serve_one() reads either an HTTP/1.1 request head or
 * the opening HTTP/2 frames. The results sit behind one mutex, and the getters return copies, so a
 * test may read them while the thread runs.
 */
#include "support/tls_hello_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwicket::testing {

namespace {

// Reads big-endian pairs: bytes 13 01 13 02 give 0x1301 and 0x1302. A leftover odd byte is
// dropped, and writing the test as i + 1 < n keeps it correct for n = 0, where n - 1 would wrap.
std::vector<uint16_t> u16_list(const unsigned char* p, size_t n) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i + 1 < n; i += 2) out.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
    return out;
}

// An extension whose body is a list of 16-bit values behind a length of `len_bytes` bytes.
std::vector<uint16_t> ext_u16_list(SSL* s, unsigned type, size_t len_bytes) {
    const unsigned char* p = nullptr;
    size_t n = 0;
    // An absent extension and one too short for its length prefix both give an empty list. The
    // prefix is skipped, not compared with the bytes that follow.
    if (SSL_client_hello_get0_ext(s, type, &p, &n) != 1 || n < len_bytes) return {};
    return u16_list(p + len_bytes, n - len_bytes);
}

// Runs inside SSL_accept before a protocol or cipher is chosen, so a hello is kept even when the
// handshake fails later. OpenSSL owns the memory behind p, hence the copying into h.
int on_hello(SSL* s, int*, void* arg) {
    ClientHelloSeen h;
    const unsigned char* p = nullptr;
    size_t n = SSL_client_hello_get0_ciphers(s, &p);
    h.ciphers = u16_list(p, n);
    int* ext = nullptr;
    size_t next = 0;
    if (SSL_client_hello_get1_extensions_present(s, &ext, &next) == 1) {
        for (size_t i = 0; i < next; ++i) h.extensions.push_back(static_cast<uint16_t>(ext[i]));
        // The "get1" call allocates this array for the caller; the "get0" calls lend pointers that
        // must not be freed.
        OPENSSL_free(ext);
    }
    // Groups and signature algorithms have a two-byte list length, while supported versions has a
    // one-byte length in a ClientHello.
    h.groups = ext_u16_list(s, 10, 2);
    h.signature_algorithms = ext_u16_list(s, 13, 2);
    h.versions = ext_u16_list(s, 43, 1);
    // Both lists hold single bytes behind a one-byte length, so they are copied from p + 1 without
    // pairing.
    for (auto [type, list] : {std::pair{11u, &h.point_formats}, std::pair{45u, &h.psk_modes}})
        if (SSL_client_hello_get0_ext(s, type, &p, &n) == 1 && n >= 1) list->assign(p + 1, p + n);
    h.session_id_bytes = SSL_client_hello_get0_session_id(s, &p);
    // For "localhost" n is 14: five bytes of framing, then nine of name. The rest of the body is
    // taken as one name.
    if (SSL_client_hello_get0_ext(s, 0, &p, &n) == 1 && n > 5)  // list length, type, name length, name
        h.server_name.assign(reinterpret_cast<const char*>(p + 5), n - 5);
    if (SSL_client_hello_get0_ext(s, 16, &p, &n) == 1 && n >= 2) {
        // Each name follows its own length byte, after a two-byte list length. For "h2" and
        // "http/1.1" n is 14 and i goes 2, 5, 14. A name claiming to reach past the end stops the
        // loop, and earlier names stay.
        for (size_t i = 2; i < n;) {
            const size_t len = p[i];
            if (i + 1 + len > n) break;
            h.alpn.emplace_back(reinterpret_cast<const char*>(p + i + 1), len);
            i += 1 + len;
        }
    }
    static_cast<TlsHelloServer*>(arg)->record(std::move(h));
    return SSL_CLIENT_HELLO_SUCCESS;
}

// Here the list comes without the two-byte length seen in on_hello, so parsing starts at 0. The
// chosen name is returned as a pointer into the client's list, not a copy. OpenSSL skips this
// callback when the client offers no ALPN; serve_one() then still follows choose_.
int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void* arg) {
    const auto* want = static_cast<const std::string*>(arg);
    for (unsigned i = 0; i < inlen;) {
        const unsigned len = in[i];
        if (i + 1 + len > inlen) break;
        if (std::string(reinterpret_cast<const char*>(in + i + 1), len) == *want) {
            *out = in + i + 1;
            *outlen = static_cast<unsigned char>(len);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + len;
    }
    // A client that offers ALPN without the wanted protocol has its handshake ended, so
    // serve_one() reads no request from it.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The context keeps the address of one of these strings as the ALPN callback's argument, so they
// must outlive every server.
const std::string kHttp1 = "http/1.1";
const std::string kH2 = "h2";

// A P-256 key and a certificate for 127.0.0.1 signed by itself.
std::pair<EVP_PKEY*, X509*> self_signed() {
    // The caller owns both returned objects and must free them.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) throw std::runtime_error("cannot make a key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Starting an hour in the past tolerates a small clock difference; the certificate then lasts
    // a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is both issuer and subject here. The "hash" key identifier is computed from
    // the subject's public key, so the key must already be set.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_subject_key_identifier, "hash"}}) {
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!e) throw std::runtime_error("cannot make a certificate extension");
        // X509_add_ext stores a copy, so the extension is freed right after.
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes last because the signature covers all fields and extensions set above.
    if (X509_sign(x, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");
    return {key, x};
}

// The HPACK decoder of libnghttp2 (always there: libcurl's HTTP/2 is built on it), reached by name
// because its development headers are not part of the build.
struct Nv {
    // The library fills this struct directly, so field order and types must match its own
    // name/value struct.
    uint8_t* name;
    uint8_t* value;
    size_t namelen;
    size_t valuelen;
    uint8_t flags;
};

// Each call starts with an empty HPACK dynamic table, so it suits only the first header block of a
// connection. On failure `error` is set, and fields decoded before that are still returned.
std::vector<std::pair<std::string, std::string>> decode_hpack(const std::vector<unsigned char>& block,
                                                              std::string& error) {
    std::vector<std::pair<std::string, std::string>> out;
    void* lib = dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        error = "libnghttp2 not found";
        return out;
    }
    using New = int (*)(void**);
    using Inflate = ssize_t (*)(void*, Nv*, int*, const uint8_t*, size_t, int);
    using End = int (*)(void*);
    using Del = void (*)(void*);
    auto make = reinterpret_cast<New>(dlsym(lib, "nghttp2_hd_inflate_new"));
    auto inflate = reinterpret_cast<Inflate>(dlsym(lib, "nghttp2_hd_inflate_hd2"));
    auto end = reinterpret_cast<End>(dlsym(lib, "nghttp2_hd_inflate_end_headers"));
    auto del = reinterpret_cast<Del>(dlsym(lib, "nghttp2_hd_inflate_del"));
    void* inflater = nullptr;
    // make() runs last, so when this branch is taken there is no inflater to delete.
    if (!make || !inflate || !end || !del || make(&inflater) != 0) {
        error = "libnghttp2 has no HPACK decoder";
        dlclose(lib);
        return out;
    }
    const uint8_t* in = block.data();
    size_t left = block.size();
    for (;;) {
        Nv nv{};
        int flags = 0;
        // The final 1 says that the block is complete and no more input will follow.
        const ssize_t used = inflate(inflater, &nv, &flags, in, left, 1);
        if (used < 0) {
            error = "HPACK decoding failed";
            break;
        }
        in += used;
        left -= static_cast<size_t>(used);
        // Flag 2 means a field was produced. Its pointers belong to the inflater and may change at
        // the next call, so the text is copied now.
        if (flags & 2)
            out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                             std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        if (flags & 1) {
            end(inflater);
            break;
        }
        // With no byte used and no field produced, another round would change nothing and the loop
        // would never end.
        if (used == 0 && !(flags & 2)) {
            error = "HPACK block cut short";
            break;
        }
    }
    // The inflater goes before the library, since its delete function lives there.
    del(inflater);
    dlclose(lib);
    return out;
}

// One SSL_read may return fewer bytes than asked, so it repeats until n have come. False means a
// close, an error or the receive timeout.
bool read_exact(SSL* ssl, unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        const int r = SSL_read(ssl, buf + got, static_cast<int>(n - got));
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

TlsHelloServer::TlsHelloServer(Protocol choose) : choose_(choose) {
    auto [key, cert] = self_signed();
    BIO* mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(mem, cert);
    char* data = nullptr;
    const long len = BIO_get_mem_data(mem, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    cert_pem_.assign(data, static_cast<size_t>(len));
    BIO_free(mem);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both, so these are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_client_hello_cb(ctx, on_hello, this);
    SSL_CTX_set_alpn_select_cb(ctx, on_alpn, const_cast<std::string*>(choose == Protocol::h2 ? &kH2 : &kHttp1));
    ctx_ = ctx;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &alen) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, because serve() uses the context and socket at once. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
}

TlsHelloServer::~TlsHelloServer() {
    stop_ = true;
    // The join must precede closing the socket and freeing the context, which the thread uses. An
    // idle thread sees stop_ within about 50 ms; one serving a client finishes that first.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsHelloServer::url(const std::string& path, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
}

void TlsHelloServer::record(ClientHelloSeen hello) {
    // Runs on the serving thread during SSL_accept, so serve_one() must not hold mu_ there: the
    // mutex is not recursive.
    std::lock_guard lock(mu_);
    hellos_.push_back(std::move(hello));
}

std::vector<ClientHelloSeen> TlsHelloServer::hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
}

std::vector<std::string> TlsHelloServer::request_heads() const {
    std::lock_guard lock(mu_);
    return heads_;
}

std::optional<Http2Opening> TlsHelloServer::h2_opening() const {
    // Empty until a first handshake has succeeded and its opening has been read.
    std::lock_guard lock(mu_);
    return h2_;
}

void TlsHelloServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The short wait lets the loop look at stop_ again even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Limits each wait for data to five seconds, so a silent client cannot hold up later ones,
        // or the destructor's join, for good.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        serve_one(fd);
        ::close(fd);
    }
}

void TlsHelloServer::serve_one(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // SSL_free leaves a descriptor set this way open; serve() closes it.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        if (choose_ == Protocol::http1) {
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int r = SSL_read(ssl, buf, sizeof buf);
                if (r <= 0) break;
                head.append(buf, static_cast<size_t>(r));
            }
            {
                // Stored before the answer goes out, so a client that has its answer finds its
                // head listed. A client that stopped early leaves a partial or empty head.
                std::lock_guard lock(mu_);
                heads_.push_back(head);
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        } else {
            Http2Opening h2;
            unsigned char preface[24];
            h2.preface = read_exact(ssl, preface, sizeof preface) &&
                         std::string(reinterpret_cast<char*>(preface), sizeof preface) ==
                             std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
            // Reading ends at the first HEADERS frame or after eight frames, which bounds a client
            // that never sends one. Without a correct preface no frame is read.
            for (int frames = 0; h2.preface && frames < 8 && !h2.headers_seen; ++frames) {
                unsigned char fh[9];
                if (!read_exact(ssl, fh, sizeof fh)) break;
                // The length is a 24-bit big-endian number: 00 00 12 means 18 bytes, three
                // settings.
                const size_t len = static_cast<size_t>(fh[0] << 16 | fh[1] << 8 | fh[2]);
                const int type = fh[3], flags = fh[4];
                const uint32_t stream = static_cast<uint32_t>(fh[5] & 0x7f) << 24 | fh[6] << 16 | fh[7] << 8 | fh[8];
                std::vector<unsigned char> body(len);
                if (len && !read_exact(ssl, body.data(), len)) break;
                // Flag 1 marks an acknowledgement, which carries no settings.
                if (type == 4 && !(flags & 1)) {
                    // Each entry is a two-byte id and a four-byte value: 00 04 00 60 00 00 gives
                    // id 4, value 6291456.
                    for (size_t i = 0; i + 6 <= len; i += 6)
                        h2.settings.emplace_back(static_cast<uint16_t>(body[i] << 8 | body[i + 1]),
                                                 static_cast<uint32_t>(body[i + 2]) << 24 | body[i + 3] << 16 |
                                                     body[i + 4] << 8 | body[i + 5]);
                } else if (type == 8 && stream == 0 && len == 4) {
                    h2.window_update = static_cast<uint32_t>(body[0] & 0x7f) << 24 | body[1] << 16 | body[2] << 8 | body[3];
                } else if (type == 1) {
                    h2.headers_seen = true;
                    // With the padding flag, the first body byte tells how many filler bytes end
                    // the frame.
                    const size_t pad = (flags & 0x08) && len ? body[0] : 0;
                    size_t at = (flags & 0x08) && len ? 1 : 0;
                    if ((flags & 0x20) && at + 5 <= len) {
                        h2.headers_priority = true;
                        // The exclusive bit is the top bit of the four-byte stream dependency; the
                        // weight byte after it is sent as one less, so 255 means 256.
                        h2.headers_exclusive = body[at] & 0x80;
                        h2.headers_weight = body[at + 4] + 1;
                        at += 5;
                    }
                    if (!(flags & 0x04)) {
                        h2.decode_error = "the header block goes on in CONTINUATION frames";
                    } else if (at + pad <= len) {
                        // With flags 0x2c, a 50-byte body and padding of 4, `at` is 6, and the 40
                        // bytes from 6 to 45 are decoded.
                        h2.headers = decode_hpack(std::vector<unsigned char>(body.begin() + static_cast<long>(at),
                                                                             body.end() - static_cast<long>(pad)),
                                                  h2.decode_error);
                    }
                }
            }
            // Locked only after the reading, so a slow client does not block the getters. The
            // result is stored before the connection closes, and later connections leave it
            // unchanged.
            std::lock_guard lock(mu_);
            if (!h2_) h2_ = h2;
        }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace tarnwicket::testing
