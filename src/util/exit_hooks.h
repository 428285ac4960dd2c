#pragma once
// Work that must run however the process ends normally (exit from any thread, return from main,
// a handled signal): quitting browsers, releasing keep-awake.
#include <functional>
#include <string>

namespace tarnwicket::util {

// Registers `fn` under `name`; a second registration under the same name is ignored.
void register_exit_hook(const std::string& name, std::function<void()> fn);
// Runs every hook once, newest first; later calls do nothing. Also installed with std::atexit.
void run_exit_hooks();

}  // namespace tarnwicket::util
