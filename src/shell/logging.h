#pragma once
// One log format for the whole client: "<local time> <logger> <LEVEL> <message>" in the files, and
// "<LEVEL> <message>" on standard error. Every logger writes to the same set of outputs.
#include <filesystem>
#include <memory>
#include <optional>
#include <spdlog/spdlog.h>
#include <string>

namespace tarnwicket::shell {

using Logger = std::shared_ptr<spdlog::logger>;

// The named logger ("app.services", "tarnwicket.launcher", "tarnwicket"); created on first use.
Logger get_logger(const std::string& name);

// Level names as the client writes them: DEBUG, INFO, WARNING, ERROR, CRITICAL. Nothing for others.
std::optional<spdlog::level::level_enum> parse_level(const std::string& name);
void set_root_level(spdlog::level::level_enum level);

// The outputs. Each adds one sink to every logger, existing and future.
void add_stderr_output();       // "LEVEL message"
void add_stderr_output_long();  // the files' long format
void add_file_output(const std::filesystem::path& file);                      // appended, long format
void add_rotating_output(const std::filesystem::path& file, size_t max_bytes, size_t keep);
void remove_all_outputs();  // tests
void flush_all();

}  // namespace tarnwicket::shell
