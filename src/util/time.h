#pragma once
#include <chrono>
#include <string>

namespace tarnwicket::util {

// UTC in the database's own form, "YYYY-MM-DD HH:MM:SS" (what datetime('now') writes).
std::string sql_utc(std::chrono::system_clock::time_point t);
// UTC in whole seconds, "YYYY-MM-DDTHH:MM:SSZ" (the fetch log's stamps, RFC 3339 for feeds).
std::string iso_second_z(std::chrono::system_clock::time_point t);
// ISO 8601 with offset "+00:00"; microseconds only when not zero.
std::string iso_utc(std::chrono::system_clock::time_point t);
double unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace tarnwicket::util
