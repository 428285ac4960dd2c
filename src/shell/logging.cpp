/*
 * Gives out named spdlog loggers that all write to one shared distributing sink. Outputs are
 * attached to that sink and not to the loggers, so adding or removing one takes effect for loggers
 * already handed out. The level is held apart from the outputs: it is set on each registered
 * logger and remembered for those created later. Each output gets its own formatter, in the short
 * or the long form.
 */
#include "shell/logging.h"

#include "util/ignored.h"

#include <mutex>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/ignored.h"
#include "util/text.h"

namespace tarnwicket::shell {

namespace {

// Our level names (WARNING, not warn) as a pattern flag, since the library's names are compiled in.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            // Reached by values that are not message severities, such as off.
            default: name = "NOTSET"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones a flag along with the formatter that holds it; this one has no state, so a new
    // object is an equal copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// A size-rotated file whose older copies are named "<file>.1" to "<file>.<keep>" (the library's own
// sink names them "<stem>.1<ext>", which is not where users and tools look for them).
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::filesystem::path file, size_t max_bytes, size_t keep)
        : file_(std::move(file)), max_bytes_(max_bytes), keep_(keep) {
        // Opened without truncation, so the size read next includes text from earlier runs and the
        // limit holds across restarts.
        helper_.open(file_.string(), false);
        size_ = helper_.size();
    }

protected:
    // base_sink calls this with its mutex held, which is why size_, helper_ and rotate() need no
    // lock of their own.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // With a limit of 100 and 90 bytes written, a message of 20 rotates first, while one of 10
        // still fits. The size_ > 0 test lets a message longer than the limit go into an empty
        // file, instead of rotating that empty file away.
        if (size_ > 0 && size_ + buf.size() > max_bytes_) rotate();
        helper_.write(buf);
        size_ += buf.size();
    }
    void flush_() override { helper_.flush(); }

private:
    void rotate() {
        helper_.close();
        std::error_code ec;
        auto name = [&](size_t i) { return std::filesystem::path(file_.string() + "." + std::to_string(i)); };
        std::filesystem::remove(name(keep_), ec);
        // Runs from the oldest down so that each target name is already free: with keep 3, ".3" is
        // removed, ".2" becomes ".3", then ".1" becomes ".2". Copies that do not exist yet only
        // set ec, which is ignored.
        for (size_t i = keep_; i > 1; --i) std::filesystem::rename(name(i - 1), name(i), ec);
        std::filesystem::rename(file_, name(1), ec);
        // Truncating makes the file start empty even if the rename failed, so the zero size below
        // is true either way.
        helper_.open(file_.string(), true);
        size_ = 0;
    }

    std::filesystem::path file_;
    size_t max_bytes_;
    size_t keep_;
    // Bytes in the current file, counted in memory to avoid asking the file system for each
    // message.
    size_t size_ = 0;
    spdlog::details::file_helper helper_;
};

std::unique_ptr<spdlog::formatter> make_formatter(bool long_form) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be registered before set_pattern, which compiles the pattern and looks up '*'
    // at that moment.
    f->add_flag<LevelNameFlag>('*');
    f->set_pattern(long_form ? "%Y-%m-%d %H:%M:%S,%e %n %* %v" : "%* %v");
    return f;
}

// Guards g_level and the find-or-create step in get_logger; g_dist has its own lock.
std::mutex g_mu;
// Starts with no sinks, so messages go nowhere until an output is added.
std::shared_ptr<spdlog::sinks::dist_sink_mt> g_dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
spdlog::level::level_enum g_level = spdlog::level::info;

}  // namespace

void write_ignored_error(std::string_view where, std::string_view what) {
    get_logger("tarnwicket")->debug("ignored error ({}): {}", where, what);
}

Logger get_logger(const std::string& name) {
    // Errors dropped on purpose are written by the first logger made, at debug level.
    static const bool sink_installed = (util::set_ignored_error_sink(&write_ignored_error), true);
    (void)sink_installed;
    // Held from lookup to registration, since register_logger throws if two threads both try to
    // add the same name.
    std::lock_guard lock(g_mu);
    if (auto l = spdlog::get(name)) return l;
    auto l = std::make_shared<spdlog::logger>(name, g_dist);
    l->set_level(g_level);
    // Trace is the lowest level, so every message written is flushed at once and is not left in a
    // buffer if the process dies.
    l->flush_on(spdlog::level::trace);
    spdlog::register_logger(l);
    return l;
}

// Blanks and case are ignored, so " warning " is accepted, but the short form "warn" is not.
std::optional<spdlog::level::level_enum> parse_level(const std::string& name) {
    std::string n = util::to_upper(util::trim(name));
    if (n == "DEBUG") return spdlog::level::debug;
    if (n == "INFO") return spdlog::level::info;
    if (n == "WARNING") return spdlog::level::warn;
    if (n == "ERROR") return spdlog::level::err;
    if (n == "CRITICAL") return spdlog::level::critical;
    return std::nullopt;
}

void set_root_level(spdlog::level::level_enum level) {
    std::lock_guard lock(g_mu);
    g_level = level;
    // Sets existing loggers, while g_level covers later ones; holding the lock over both keeps a
    // logger created meanwhile from missing the change.
    spdlog::apply_all([level](const Logger& l) { l->set_level(level); });
}

// Adds and does not replace: a second call, or one beside add_stderr_output_long, prints each
// message twice.
void add_stderr_output() {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(make_formatter(false));
    g_dist->add_sink(s);
}

void add_stderr_output_long() {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_formatter(make_formatter(true));
    g_dist->add_sink(s);
}

void add_file_output(const std::filesystem::path& file) {
    auto s = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
    s->set_formatter(make_formatter(true));
    g_dist->add_sink(s);
}

void add_rotating_output(const std::filesystem::path& file, size_t max_bytes, size_t keep) {
    auto s = std::make_shared<RotatingFileSink>(file, max_bytes, keep);
    s->set_formatter(make_formatter(true));
    g_dist->add_sink(s);
}

// Loggers keep their link to g_dist, so outputs added afterwards work for them again.
void remove_all_outputs() { g_dist->set_sinks({}); }

void flush_all() { g_dist->flush(); }

}  // namespace tarnwicket::shell
