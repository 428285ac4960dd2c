/*
 * Stateless text helpers: blank trimming, byte-wise case folding, splitting, number reading and
 * grouping, UTF-8 checks and cuts, and hex output built on OpenSSL. They read from views and
 * return strings of their own, so a result never points into the caller's buffer. The functions
 * that count or cut code points all advance through utf8_step, which keeps a length and a prefix
 * of the same text in agreement.
 */
#include "util/text.h"

#include <cctype>
#include <charconv>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tarnwicket::util {

std::string trim(std::string_view s) {
    // The kept range is [b, e). The second loop stops at b, so a text of blanks alone ends as the
    // empty string.
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string to_lower(std::string_view s) {
    std::string r(s);
    // The cast to unsigned char matters: passing tolower a negative char, as UTF-8 bytes may be,
    // is undefined.
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

std::string to_upper(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t p = s.find(sep, start);
        // The rest after the last separator is always added, so n separators give n + 1 fields:
        // "a,,b" gives "a", "", "b", and an empty text gives one empty field.
        if (p == std::string_view::npos) { out.emplace_back(s.substr(start)); break; }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::optional<long long> parse_int(std::string_view s) {
    std::string t = trim(s);
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    // from_chars accepts a leading minus but no plus, so the plus is skipped by hand.
    if (*b == '+') ++b;
    long long v = 0;
    auto [p, ec] = std::from_chars(b, e, v);
    // Overflow is reported through ec; p != e refuses a tail as in "12x".
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    return v;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // The high bits of the lead byte give the sequence length, the low bits start the code
        // point.
        if ((c >> 5) == 0x6) { len = 2; cp = c & 0x1f; }
        else if ((c >> 4) == 0xe) { len = 3; cp = c & 0x0f; }
        else if ((c >> 3) == 0x1e) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc >> 6) != 0x2) return false;
            // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms (C0 80 decodes to 0, which fits one byte), values above 0x10FFFF
        // and the UTF-16 surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

static size_t utf8_step(std::string_view s, size_t i) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off by the end counts as one byte, so i never passes s.size() and the substr
    // calls below stay in range.
    if (i + len > s.size()) len = 1;
    return len;
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += utf8_step(s, i)) ++n;
    return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
    size_t i = 0, k = 0;
    while (i < s.size() && k < n) { i += utf8_step(s, i); ++k; }
    return std::string(s.substr(0, i));
}

std::string utf8_substr(std::string_view s, size_t from, size_t n) {
    size_t i = 0, k = 0;
    while (i < s.size() && k < from) { i += utf8_step(s, i); ++k; }
    return utf8_prefix(s.substr(i), n);
}

std::string md5_hex(std::string_view s) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) { out.push_back(hex[md[i] >> 4]); out.push_back(hex[md[i] & 15]); }
    return out;
}

std::string random_hex(size_t nbytes) {
    std::string raw(nbytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(nbytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) { out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]); }
    return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop would never end.
    if (from.empty()) return s;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

std::string url_authority(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const auto begin = scheme + 3;
    const auto end = url.find_first_of("/?#", begin);
    std::string_view authority = url.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    return to_lower(authority);
}

std::string with_thousands(long long n) {
    // The magnitude as unsigned, so the most negative number has one too.
    const auto as_unsigned = static_cast<unsigned long long>(n);
    // Unsigned subtraction wraps: for -5, 0 - (2^64 - 5) is 5.
    const unsigned long long magnitude = n < 0 ? 0ULL - as_unsigned : as_unsigned;
    const std::string digits = std::to_string(magnitude);
    std::string out = n < 0 ? "-" : "";
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where a multiple of three digits remains: for 1234567 at i = 1 and i = 4.
        // The test on i prevents a leading comma for 123456.
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace tarnwicket::util
