#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwicket::util {

std::optional<std::string> read_file(const std::filesystem::path& p);
// Writes through a temporary sibling created with `mode` before any byte is written, then renames it
// over the target, so readers see the old or the new content and never a half-written file.
void write_file_atomic(const std::filesystem::path& target, const std::string& content, unsigned mode = 0600,
                       const std::string& tmp_name = {});

// A directory removed with everything in it when the object goes (tests, scratch work).
class TempDir {
public:
    explicit TempDir(const std::filesystem::path& parent, const std::string& prefix = "tw-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tarnwicket::util
