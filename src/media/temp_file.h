#pragma once
// Temporary files of the media layer: unique names with a fixed prefix and suffix in the temp root,
// and a guard that removes the file on every way out of the scope that made it.
#include <filesystem>
#include <string>
#include <utility>

namespace tarnwicket::media {

// Creates an empty file <temp root>/<prefix><random><suffix> that did not exist before (mode 0600).
// Throws std::runtime_error when none can be made.
std::filesystem::path make_temp_file(const std::string& prefix, const std::string& suffix);

class RemoveOnExit {
public:
    explicit RemoveOnExit(std::filesystem::path p = {}) : path_(std::move(p)) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void reset(std::filesystem::path p) { path_ = std::move(p); }
    // The file stays; whoever took it over removes it.
    std::filesystem::path release() { return std::exchange(path_, {}); }

private:
    std::filesystem::path path_;
};

// Size of a regular file, 0 when it is missing or unreadable.
unsigned long long file_size_or_zero(const std::filesystem::path& p);

}  // namespace tarnwicket::media
