#pragma once
// The state a server owns (its database, settings, fetch log, login flags …) is one object made by the
// assembly. The floors below it cannot name that object, so the assembly binds each of its pieces to
// the thread that does the server's work (a request, a job), and a floor finds its piece as "the one
// bound to this thread", falling back to the process's own when nothing is bound. Threads started from
// bound work carry the bindings along through `carry_context`, so two servers in one process never
// see each other's state.
#include <array>
#include <utility>

namespace tarnwicket::util {

// Every kind of bound state has one slot; a captured context is the whole set.
using ContextSlots = std::array<void*, 16>;

ContextSlots& thread_context_slots() noexcept;
// A slot index per kind of state, handed out on first use (aborts past the array's size).
int new_context_slot() noexcept;

template <class T>
int context_slot_of() noexcept {
    static const int slot = new_context_slot();
    return slot;
}

// The T bound to this thread, nullptr when none is.
template <class T>
T* bound_to_thread() noexcept {
    return static_cast<T*>(thread_context_slots()[context_slot_of<T>()]);
}

// Binds one piece for the life of the object; the previous binding comes back afterwards.
template <class T>
class BindToThread {
public:
    explicit BindToThread(T* piece) noexcept : slot_(context_slot_of<T>()), previous_(thread_context_slots()[slot_]) {
        thread_context_slots()[slot_] = const_cast<void*>(static_cast<const void*>(piece));
    }
    ~BindToThread() { thread_context_slots()[slot_] = previous_; }
    // Binds another piece in place of the first; the previous binding still comes back at the end.
    void rebind(T* piece) noexcept { thread_context_slots()[slot_] = const_cast<void*>(static_cast<const void*>(piece)); }
    BindToThread(const BindToThread&) = delete;
    BindToThread& operator=(const BindToThread&) = delete;

private:
    int slot_;
    void* previous_;
};

// Binds a whole captured context for the life of the object.
class ContextScope {
public:
    explicit ContextScope(const ContextSlots& slots) noexcept : previous_(thread_context_slots()) {
        thread_context_slots() = slots;
    }
    ~ContextScope() { thread_context_slots() = previous_; }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    ContextSlots previous_;
};

// `fn` wrapped to run under the bindings of the thread that wraps it (for a thread it starts).
template <class F>
auto carry_context(F fn) {
    return [slots = thread_context_slots(), fn = std::move(fn)](auto&&... args) mutable {
        ContextScope scope(slots);
        return fn(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace tarnwicket::util
