#pragma once
// A stand-in for the media extractor's command-line program (yt-dlp) that the tests put first on PATH,
// since the real one cannot reach the platforms offline. It answers by the page address it is given
// (its last argument): what to print, what to say on standard error and the exit status, as the real
// program does for that address. Every run's argument vector is recorded.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "util/files.h"

namespace tarnwicket::testing {

class FakeExtractor {
public:
    FakeExtractor();

    // How the program answers for `url`. An address it was not told about fails like the real one
    // meets an unsupported page. Answering an address again replaces its answer.
    void answer(const std::string& url, const std::string& out, int exit_code = 0, const std::string& err = "");

    // The directory holding the program: put it first on PATH.
    const std::filesystem::path& dir() const { return dir_.path(); }
    // PATH with the program's directory in front of the current one.
    std::string path_variable() const;
    // The argument vectors of every run so far (without the program name), oldest first.
    std::vector<std::vector<std::string>> calls() const;

private:
    util::TempDir dir_;
    std::map<std::string, int> numbers_;  // address -> its line in the address list
};

}  // namespace tarnwicket::testing
