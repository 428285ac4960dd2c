#include "system/keepalive_posix.h"
#include "util/ignored.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace tarnwicket::system {

namespace {

// A helper that cannot take the block (no session bus, no login manager) says so and ends at once;
// the first moments tell that apart from a helper that holds it.
constexpr auto EARLY_EXIT_WINDOW = std::chrono::milliseconds(300);

}  // namespace

bool HeldChild::alive() {
    if (child_ && child_->running()) return true;
    child_.reset();
    return false;
}

void HeldChild::start(const std::vector<std::string>& argv) {
    auto child = util::ChildProcess::spawn(argv);
    if (auto code = child.wait_for(EARLY_EXIT_WINDOW))
        throw std::runtime_error(argv.front() + " ended at once with status " + std::to_string(*code));
    child_.emplace(std::move(child));
}

void HeldChild::stop() {
    if (!child_) return;
    try {
        if (child_->running()) {
            // The whole group: the helper and the command it runs under its block.
            child_->kill_group(SIGTERM);
            if (!child_->wait_for(std::chrono::seconds(2))) {
                child_->kill_group(SIGKILL);
                child_->wait_for(std::chrono::seconds(2));
            }
        }
    } catch (...) {
        // Killing is best effort; the child is forgotten either way.
        util::note_ignored_error("system/keepalive_posix: stopping the inhibitor");
    }
    child_.reset();
}

}  // namespace tarnwicket::system
