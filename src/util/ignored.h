#pragma once
// Errors dropped on purpose: a best-effort step (closing a tab that may be gone, a cleanup, a
// judgement that must never change an outcome) whose failure changes nothing for the caller. Instead
// of an empty catch block, the caller notes the drop here; the note goes to the log at debug level
// with the error's own text, so a fault that keeps recurring can still be found.
#include <string_view>

namespace tarnwicket::util {

// Call inside a catch block: names the step and reads the error being handled. Never throws.
void note_ignored_error(std::string_view where) noexcept;

// Where the notes go: the logging set-up installs its debug-level writer (until then, nowhere).
using IgnoredErrorSink = void (*)(std::string_view where, std::string_view what);
void set_ignored_error_sink(IgnoredErrorSink sink) noexcept;

}  // namespace tarnwicket::util
