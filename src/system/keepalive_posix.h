#pragma once
// The keep-awake of macOS and Linux: a helper program that holds the sleep block for as long as it
// lives, started as our direct child and ended by us.
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace tarnwicket::system {

class HeldChild {
public:
    // Whether the child still runs; a child that ended by itself is reaped and forgotten.
    bool alive();
    // Starts `argv` with its output discarded. Throws std::runtime_error when it cannot be started or
    // ends within its first moments (it could not take the block).
    void start(const std::vector<std::string>& argv);
    // Asks the child to terminate and waits up to two seconds, then kills it; forgets it in any case.
    void stop();

private:
    std::optional<util::ChildProcess> child_;
};

}  // namespace tarnwicket::system
