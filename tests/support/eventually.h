#pragma once
// Waiting for an event in a test: the condition is polled until it holds or a limit far beyond any
// normal run passes. A loaded machine stretches every process start, reap and answer; the limit only
// decides how long a real fault takes to show, never whether a slow but correct run passes.
#include <chrono>
#include <thread>

namespace tarnwicket::testing {

inline constexpr std::chrono::seconds EVENT_LIMIT{30};

template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = EVENT_LIMIT,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace tarnwicket::testing
