#pragma once
// Records every line the client's loggers write while the object lives, as "LEVEL message"
// (DEBUG and above), so a test can assert the exact log lines a behaviour promises.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tarnwicket::testing {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The captured lines, oldest first.
    std::vector<std::string> lines() const;
    // How many captured lines contain `text`.
    size_t count(const std::string& text) const;
    // Whether any captured line contains `text`.
    bool contains(const std::string& text) const { return count(text) > 0; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwicket::testing
