#pragma once
// One way for every executable to answer --help and --version and to refuse what it does not take,
// before it touches any data.
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

namespace tarnwicket::util {

// Adds --version (the project's version) to `app` and parses the command line. Nothing when the program
// should go on; otherwise the status to leave with: 0 after --help or --version (answered on `out`), 2 for
// an argument the program does not take (the error and the usage on `err`).
std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, std::ostream& out = std::cout,
                                      std::ostream& err = std::cerr);

}  // namespace tarnwicket::util
