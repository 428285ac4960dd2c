/*
 * Passes the text of the exception being handled to one process-wide sink, kept in an atomic so
 * that it can be replaced while other threads report.
 */
#include "util/ignored.h"

#include <atomic>
#include <exception>
#include <string>

namespace tarnwicket::util {

namespace {

std::atomic<IgnoredErrorSink> g_sink{nullptr};

std::string current_error_text() {
    // Rethrowing recovers the exception's type; outside a catch block there is none to rethrow.
    auto e = std::current_exception();
    if (!e) return "no error";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an error of unknown kind";
    }
}

}  // namespace

void note_ignored_error(std::string_view where) noexcept {
    IgnoredErrorSink sink = g_sink.load();
    if (!sink) return;
    try {
        sink(where, current_error_text());
    } catch (...) {  // NOLINT: the note itself must never throw out of a catch block
        return;
    }
}

void set_ignored_error_sink(IgnoredErrorSink sink) noexcept { g_sink.store(sink); }

}  // namespace tarnwicket::util
