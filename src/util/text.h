#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwicket::util {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);  // ASCII only
std::string to_upper(std::string_view s);  // ASCII only
std::vector<std::string> split(std::string_view s, char sep);
bool contains(std::string_view hay, std::string_view needle);
bool iequals(std::string_view a, std::string_view b);
// Base-10 whole number with optional surrounding blanks and sign; nothing for anything else.
std::optional<long long> parse_int(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Number of Unicode code points (invalid bytes count one each).
size_t utf8_length(std::string_view s);
// The first n code points.
std::string utf8_prefix(std::string_view s, size_t n);
// At most n code points, starting after the first `from` code points.
std::string utf8_substr(std::string_view s, size_t from, size_t n);
std::string md5_hex(std::string_view s);
std::string random_hex(size_t nbytes);
std::string url_decode(std::string_view s);
// Every occurrence of `from` replaced by `to`, left to right, never inside a replacement; an empty
// `from` leaves the text as it is.
std::string replace_all(std::string s, std::string_view from, std::string_view to);
// host[:port] of an address, lower case and without credentials; empty when it has no scheme. Links
// are recognised by it, so two sites on one host name (local stand-ins) are told apart by their ports.
std::string url_authority(std::string_view url);
// A whole number with a comma between each group of three digits: "-1,234,567".
std::string with_thousands(long long n);

}  // namespace tarnwicket::util
