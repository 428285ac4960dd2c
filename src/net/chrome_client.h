#pragma once
// The HTTP client that presents itself as a desktop Chrome, for the sites and CDNs that refuse or
// degrade anything else (media downloads, podcast pages). Built on the same libcurl transfer as the
// plain client, so it keeps what that one guarantees: every call has its own handle, is safe from any
// thread, never goes through a proxy whatever the environment says, and only speaks http and https
// (the loopback servers the host map points at work as any other address).
//
// What it presents:
// - Chrome's request headers in Chrome's order (below); over HTTP/1.1 the Host line comes first and
//   "Connection: keep-alive" second, as Chrome writes them; over HTTP/2 libcurl drops the connection
//   header and sends the names in lower case, as Chrome does.
// - HTTP/2 over TLS, offered by ALPN as "h2" then "http/1.1"; HTTP/1.1 over plain http (Chrome does not
//   speak cleartext HTTP/2 either).
// - TLS 1.2 and 1.3 only; Chrome's cipher suites in Chrome's order (the three TLS 1.3 suites, then
//   ECDHE-ECDSA/RSA with AES-GCM and ChaCha20, then the CBC and plain-RSA fallbacks); the groups
//   X25519, P-256, P-384 (the key share X25519 alone); Chrome's eight signature algorithms in Chrome's
//   order; the status_request, signed_certificate_timestamp and session_ticket extensions Chrome sends;
//   without the encrypt_then_mac and post_handshake_auth extensions Chrome never sends; padding where
//   the hello's length calls for it; the server name only for a host name, never for an address.
// - gzip, deflate and br, decoded before the body reaches the caller (a caller that drops or replaces
//   Accept-Encoding is taken at its word: nothing is added behind it).
//
// What it cannot match (libcurl 7.88 with OpenSSL 3.0 give no hold on these), so a server that
// fingerprints closely still tells it from a real Chrome:
// - GREASE: Chrome puts reserved random values into its cipher list, groups, extensions, supported
//   versions and key shares; OpenSSL sends none.
// - Extension order: Chrome shuffles its extensions on every connection; OpenSSL sends one fixed order
//   of its own (server_name, ec_point_formats, supported_groups, session_ticket, status_request, ALPN,
//   signed_certificate_timestamp, extended_master_secret, signature_algorithms, supported_versions,
//   psk_key_exchange_modes, key_share, padding). The JA3 hash therefore never equals Chrome's; the JA4
//   text (sorted lists) comes closest but still differs in the extension count and set.
// - Extensions OpenSSL 3.0 cannot send: compress_certificate (brotli), application_settings (ALPS),
//   encrypted_client_hello (Chrome's GREASE ECH); renegotiation_info goes as the signalling cipher
//   suite at the end of the cipher list instead of an extension; ec_point_formats offers the two
//   compressed forms beside the uncompressed one Chrome offers alone.
// - (Not a gap for the release it names: the post-quantum key share came to desktop Chrome by default
//   after 122, and OpenSSL 3.0 could not offer it.)
// - HTTP/2: libcurl's opening is its own: SETTINGS MAX_CONCURRENT_STREAMS=100,
//   INITIAL_WINDOW_SIZE=32 MiB, ENABLE_PUSH=0 and a connection window raised by 33488897, where Chrome
//   sends HEADER_TABLE_SIZE=65536, ENABLE_PUSH=0, INITIAL_WINDOW_SIZE=6291456,
//   MAX_HEADER_LIST_SIZE=262144 and raises the window by 15663105; the stream's priority has Chrome's
//   weight 256 but not its exclusive flag; the pseudo-headers go :method, :path, :scheme, :authority
//   where Chrome sends :method, :authority, :scheme, :path.
// - TLS session resumption and connection reuse across calls: every call starts a new handshake.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace tarnwicket::net {

inline constexpr const char* CHROME_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0.0.0 Safari/537.36";

// The headers a request goes out with: those a desktop Chrome sends when it opens an address, in its
// order, merged with the caller's. A caller's header of the same name (compared without case) takes
// the default's place in this order; a caller's header no default has follows them in the caller's
// order. A header with an empty value is left out, so a caller
// can drop a default (a media request has no Upgrade-Insecure-Requests, for one).
Headers chrome_headers(const Headers& caller);

// Runs the request as Chrome. Never throws for network faults: they come back in `error`.
HttpResponse chrome_perform(const HttpRequest& request);
HttpResponse chrome_get(const std::string& url, const RequestOptions& options = {});

struct StreamHandlers {
    std::function<bool(long status, const Headers& headers)> on_head;  // final answer, before any body
    std::function<bool(std::string_view piece)> on_piece;               // the body, piece by piece
    size_t piece_bytes = 65536;
};

// Runs the request as Chrome and hands the body on as it arrives, in pieces of exactly `piece_bytes`
// (the last one shorter), never holding it whole: the answer's body stays empty and its size limit does
// not apply. `on_head` sees the final answer's status and headers (after redirects) before any piece,
// also for an answer without a body. A handler that returns false stops the transfer, and the answer's
// `error` says so; a transfer that outlasts `options.timeout` ends with an error as well.
HttpResponse chrome_stream(const HttpRequest& request, const StreamHandlers& handlers);

// Tests only: trust this PEM certificate (a test's own self-signed server) instead of the system's
// store; nullopt goes back to the system's store.
void set_extra_trusted_certificate_for_tests(std::optional<std::string> pem);

}  // namespace tarnwicket::net
