/*
 * Puts a shell script named yt-dlp in a temporary directory, where it replays prepared answers and
 * logs its arguments. answer() stores the output, error text and exit code for an address,
 * path_variable() makes the script the first match on PATH, and calls() reads the log back. The
 * files in dir_ are all that the script and this class share.
 */
#include "support/fake_extractor.h"

#include <cstdlib>
#include <fstream>

#include "util/text.h"

namespace tarnwicket::testing {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Arguments one per line, each run closed by a line holding only the separator.
constexpr const char* END_OF_CALL = "--end-of-call--";

}  // namespace

FakeExtractor::FakeExtractor() : dir_(fs::temp_directory_path(), "tw-fake-ytdlp-") {
    const fs::path program = dir_.path() / "yt-dlp";
    // The last argument is taken as the address and looked up as a whole literal line in urls. Its
    // line number names the answer: the second line gives 2.out, 2.err and 2.code.
    write(program,
          "#!/bin/sh\n"
          "dir=$(dirname \"$0\")\n"
          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$dir/calls\"\n"
          "echo '" + std::string(END_OF_CALL) + "' >> \"$dir/calls\"\n"
          "for last in \"$@\"; do :; done\n"
          "n=$(grep -Fxn -- \"$last\" \"$dir/urls\" 2>/dev/null | head -n 1 | cut -d: -f1)\n"
          "if [ -z \"$n\" ]; then echo \"ERROR: Unsupported URL: $last\" >&2; exit 1; fi\n"
          "cat \"$dir/$n.out\"\n"
          "cat \"$dir/$n.err\" >&2\n"
          "exit $(cat \"$dir/$n.code\")\n");
    fs::permissions(program, fs::perms::owner_all);
    write(dir_.path() / "urls", "");
}

void FakeExtractor::answer(const std::string& url, const std::string& out, int exit_code, const std::string& err) {
    // A second answer for the same address replaces the first.
    auto known = numbers_.find(url);
    const bool fresh = known == numbers_.end();
    // The number must equal the address's line in urls, so a known address keeps its number and is
    // not appended again.
    const int n = fresh ? static_cast<int>(numbers_.size()) + 1 : known->second;
    if (fresh) numbers_[url] = n;
    write(dir_.path() / (std::to_string(n) + ".out"), out);
    write(dir_.path() / (std::to_string(n) + ".err"), err);
    write(dir_.path() / (std::to_string(n) + ".code"), std::to_string(exit_code));
    if (!fresh) return;
    // Listed last, once its answer files exist.
    std::ofstream urls(dir_.path() / "urls", std::ios::app);
    urls << url << "\n";
}

std::string FakeExtractor::path_variable() const {
    const char* path = std::getenv("PATH");
    return dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
}

// A run without arguments gives an empty list; text after the last separator is dropped.
std::vector<std::vector<std::string>> FakeExtractor::calls() const {
    std::vector<std::vector<std::string>> out;
    auto text = util::read_file(dir_.path() / "calls");
    if (!text) return out;
    std::vector<std::string> current;
    for (const auto& line : util::split(*text, '\n')) {
        if (line == END_OF_CALL) {
            out.push_back(current);
            current.clear();
        } else {
            current.push_back(line);
        }
    }
    return out;
}

}  // namespace tarnwicket::testing
