/*
 * Formats time points as UTC text; the ISO forms reuse the SQL form and replace the blank at index
 * 10 with 'T'.
 */
#include "util/time.h"

#include <ctime>
#include <fmt/format.h>

namespace tarnwicket::util {

using namespace std::chrono;

std::string sql_utc(system_clock::time_point t) {
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

// The database's form with the ISO separator and the zone letter.
std::string iso_second_z(system_clock::time_point t) {
    std::string s = sql_utc(t);
    s[10] = 'T';
    return s + 'Z';
}

std::string iso_utc(system_clock::time_point t) {
    auto secs = time_point_cast<seconds>(t);
    // The cast truncates towards zero, so times before 1970 need rounding down: -0.25 s becomes
    // second -1 plus 750000 microseconds, giving "1969-12-31T23:59:59.750000+00:00" rather than a
    // negative fraction.
    if (secs > t) secs -= seconds(1);
    auto us = duration_cast<microseconds>(t - secs).count();
    std::string base = sql_utc(secs);
    base[10] = 'T';
    if (us != 0) base += fmt::format(".{:06}", us);
    return base + "+00:00";
}

double unix_seconds(system_clock::time_point t) {
    return duration_cast<duration<double>>(t.time_since_epoch()).count();
}

}  // namespace tarnwicket::util
