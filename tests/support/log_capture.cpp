/*
 * Hooks an in-memory sink into the distributing sink behind the client's loggers and keeps each
 * record as searchable text. The constructor attaches the sink and lowers the root level to debug,
 * and the destructor undoes both. Logging threads and the reading test share the line list under
 * the sink's mutex.
 */
#include "support/log_capture.h"

#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "shell/logging.h"

namespace tarnwicket::testing {

namespace {

class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    // The base class calls this with mutex_ already held, so locking it again here would deadlock.
    // The raw payload is stored without the sink's pattern: a warn record "disk full" becomes
    // "WARNING disk full".
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string level;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: level = "DEBUG"; break;
            case spdlog::level::info: level = "INFO"; break;
            case spdlog::level::warn: level = "WARNING"; break;
            case spdlog::level::err: level = "ERROR"; break;
            default: level = "CRITICAL"; break;
        }
        lines_.push_back(level + " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

// Every logger of the client writes to one shared distributing sink; any logger leads to it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_dist() {
    auto l = shell::get_logger("tests.capture");
    for (auto& s : l->sinks())
        if (auto d = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(s)) return d;
    // Without a distributing sink nothing is attached, and the capture stays empty.
    return nullptr;
}

}  // namespace

struct LogCapture::Impl {
    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist;
    spdlog::level::level_enum old_level = spdlog::level::info;
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    impl_->dist = shared_dist();
    if (impl_->dist) impl_->dist->add_sink(impl_->sink);
    // Read before the level is changed, or the destructor would restore debug.
    impl_->old_level = shell::get_logger("tests.capture")->level();
    shell::set_root_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    shell::set_root_level(impl_->old_level);
    if (impl_->dist) impl_->dist->remove_sink(impl_->sink);
}

std::vector<std::string> LogCapture::lines() const { return impl_->sink->snapshot(); }

// Counts lines, not occurrences: a line holding the text twice adds one, and an empty text matches
// every line.
size_t LogCapture::count(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace tarnwicket::testing
