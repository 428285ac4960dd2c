/*
 * Keeps one slot table per thread and one process-wide counter of indexes, so an index means the
 * same kind of state on every thread.
 */
#include "util/context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarnwicket::util {

ContextSlots& thread_context_slots() noexcept {
    thread_local ContextSlots slots{};
    return slots;
}

int new_context_slot() noexcept {
    static std::atomic<int> next{0};
    const int slot = next++;
    // Indexes 0 to 15 fit; the seventeenth request aborts.
    if (slot >= static_cast<int>(ContextSlots{}.size())) {
        std::fputs("util/context: more kinds of bound state than slots\n", stderr);
        std::abort();
    }
    return slot;
}

}  // namespace tarnwicket::util
