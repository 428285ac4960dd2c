#include "browser/elements.h"

#include <thread>

#include "util/pause.h"
#include "util/text.h"

namespace tarnwicket::browser {

std::optional<cdp::Element> find_within(const cdp::Element& root, const std::string& locator, double wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(util::scaled_wait(wait_seconds));
    while (true) {
        if (auto found = root.find(locator)) return found;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(ELEMENT_POLL);
    }
}

std::vector<cdp::Element> find_all_within(const cdp::Element& root, const std::string& locator, double wait_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(util::scaled_wait(wait_seconds));
    while (true) {
        auto found = root.find_all(locator);
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(ELEMENT_POLL);
    }
}

std::string attr(const cdp::Element& el, const std::string& name) { return util::trim(el.attribute(name).value_or("")); }

}  // namespace tarnwicket::browser
