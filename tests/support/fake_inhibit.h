#pragma once
// A stand-in for systemd-inhibit, put first on PATH by the tests: this machine's own one would need a
// system bus and a login manager, and a real block would touch the machine. The stand-in records each
// call's arguments, holds "the block" by running the command it is given (so it lives as long as a real
// one would, except that it also ends when the server that started it is killed outright), and answers
// --list with the holders that still run, the way the real listing does.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/files.h"

namespace tarnwicket::testing {

// Writes the stand-in (and its state folder) into `dir`; the PATH to run programs with so that it is
// found first.
std::string install_fake_systemd_inhibit(const std::filesystem::path& dir);

class FakeSystemdInhibit {
public:
    FakeSystemdInhibit();
    // The directory holding the stand-in, and a PATH with it in front of the inherited one.
    const std::filesystem::path& bin_dir() const { return dir_.path(); }
    const std::string& path_env() const { return path_; }
    // From now on every blocking call fails the way systemd-inhibit does without a bus.
    void fail_to_inhibit();
    // The argument vectors of every blocking call so far (without the program name), oldest first.
    std::vector<std::vector<std::string>> blocking_calls() const;
    // Process ids of the holders that still run (zombies do not count).
    std::vector<pid_t> live_holders() const;

private:
    util::TempDir dir_;
    std::string path_;
};

}  // namespace tarnwicket::testing
