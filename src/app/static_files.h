#pragma once
// The web UI's files as the server sends them: the file inside the UI directory a request names, its
// media type, and a gzip copy made once per file version for clients that accept it.
#include <filesystem>
#include <httplib.h>
#include <optional>
#include <string>

namespace tarnwicket::app {

// A regular file strictly inside `root` named by the relative request path, if there is one.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& root, const std::string& rel);

// Answers 200 with the file (compressed when the request accepts gzip and it pays); false when the
// file cannot be read.
bool serve_file(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file);

}  // namespace tarnwicket::app
