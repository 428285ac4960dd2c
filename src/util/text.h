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

}  // namespace tarnwicket::util
