#include "util/exit_hooks.h"
#include "util/ignored.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace tarnwicket::util {

namespace {
struct Hooks {
    std::mutex mu;
    std::vector<std::pair<std::string, std::function<void()>>> list;
    bool ran = false;
    bool installed = false;
};
// Never destroyed: the hooks run from atexit, after static destructors may have begun.
Hooks& hooks() {
    static Hooks* h = new Hooks;
    return *h;
}
}  // namespace

void register_exit_hook(const std::string& name, std::function<void()> fn) {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    for (const auto& [n, _] : h.list)
        if (n == name) return;
    h.list.emplace_back(name, std::move(fn));
    if (!h.installed) {
        h.installed = true;
        std::atexit([] { run_exit_hooks(); });
    }
}

void run_exit_hooks() {
    auto& h = hooks();
    std::vector<std::pair<std::string, std::function<void()>>> todo;
    {
        std::lock_guard lock(h.mu);
        if (h.ran) return;
        h.ran = true;
        todo = h.list;
    }
    for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        try {
            it->second();
        } catch (...) {
            // An exit hook must not keep the others from running.
            util::note_ignored_error("util/exit_hooks: an exit hook");
        }
    }
}

}  // namespace tarnwicket::util
