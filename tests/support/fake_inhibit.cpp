/*
 * Writes a shell script named systemd-inhibit into a directory and reads back what its runs leave
 * in the state folder beside it. That folder is the link between the two sides: the script appends
 * to calls and creates held.<pid> files, and the class parses both. In the other direction, the
 * class creates a file named fail, which turns later blocking calls into errors. Programs find the
 * script through the PATH string built here.
 */
#include "support/fake_inhibit.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/proc.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

namespace {

// Each blocking call appends its arguments to calls (one a line, then a closing line) and leaves held.<pid>
// (its listing line), then runs the command it was given until it is ended or its parent goes, so
// <pid> is the holder for as long as the block lasts.
const char* const SCRIPT = R"sh(#!/bin/sh
state="$(dirname "$0")/state"
END_OF_CALL="--- end of call ---"
if [ "$1" = "--list" ]; then
  echo "WHO            UID  USER PID    COMM            WHAT       WHY                               MODE"
  n=0
  for f in "$state"/held.*; do
    [ -e "$f" ] || continue
    pid=${f##*.}
    if kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; then
      cat "$f"; n=$((n+1))
    fi
  done
  echo
  echo "$n inhibitors listed."
  exit 0
fi
{ for a in "$@"; do printf '%s\n' "$a"; done; echo "$END_OF_CALL"; } >> "$state/calls"
if [ -e "$state/fail" ]; then
  echo "Failed to inhibit: Failed to connect to bus: No such file or directory" >&2
  exit 1
fi
who=; what=; why=; mode=
for a in "$@"; do
  case "$a" in
    --who=*) who=${a#--who=} ;; --what=*) what=${a#--what=} ;;
    --why=*) why=${a#--why=} ;; --mode=*) mode=${a#--mode=} ;;
  esac
done
echo "$who 0 root $$ sleep $what $why $mode" > "$state/held.$$"
while [ $# -gt 0 ]; do case "$1" in --*) shift ;; *) break ;; esac; done
parent=$PPID
"$@" &
held=$!
trap 'kill "$held" 2>/dev/null; exit 0' TERM INT HUP
# Unlike the real helper, the stand-in ends with a server killed outright, so no test leaves it behind.
while kill -0 "$held" 2>/dev/null && [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$parent" ]; do sleep 0.5; done
kill "$held" 2>/dev/null
)sh";

// A file that does not exist yet gives an empty list, so asking before the first call is no error.
std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// For held.1234 the extension is ".1234"; the + 1 skips the dot and leaves 1234. The name must
// therefore contain a dot.
pid_t pid_suffix(const fs::path& p) { return static_cast<pid_t>(std::atol(p.extension().string().c_str() + 1)); }

// With the error code, a missing folder yields no entries instead of throwing. The order is the
// directory's own, not by age or pid.
std::vector<fs::path> state_files(const fs::path& state, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state, ec))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

std::string install_fake_systemd_inhibit(const fs::path& dir) {
    fs::create_directories(dir / "state");
    const fs::path exe = dir / "systemd-inhibit";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing before anything runs it.
    std::ofstream(exe) << SCRIPT;
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
    const char* path = std::getenv("PATH");
    return dir.string() + ":" + (path && *path ? path : "/usr/bin:/bin");
}

FakeSystemdInhibit::FakeSystemdInhibit() : dir_(fs::temp_directory_path(), "tw-fake-inhibit-") {
    path_ = install_fake_systemd_inhibit(dir_.path());
}

// The script tests only that the file exists. It records the call before that test, so failed
// calls appear in blocking_calls() too.
void FakeSystemdInhibit::fail_to_inhibit() { std::ofstream(dir_.path() / "state" / "fail") << "1"; }

std::vector<std::vector<std::string>> FakeSystemdInhibit::blocking_calls() const {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> call;
    for (auto& line : read_lines(dir_.path() / "state" / "calls")) {
        // Must match END_OF_CALL in the script. The lines "--what=sleep", "cat" and the marker
        // become one vector of two; lines with no marker after them are dropped.
        if (line == "--- end of call ---") {
            out.push_back(std::move(call));
            call.clear();
        } else {
            call.push_back(std::move(line));
        }
    }
    return out;
}

std::vector<pid_t> FakeSystemdInhibit::live_holders() const {
    std::vector<pid_t> out;
    for (const auto& f : state_files(dir_.path() / "state", "held.")) {
        pid_t pid = pid_suffix(f);
        // The script leaves its held file behind when it ends, so the process itself has to be
        // checked.
        auto st = util::read_proc_stat(pid);
        if (st && st->alive()) out.push_back(pid);
    }
    return out;
}

}  // namespace tarnwicket::testing
