// Windows: deleting the taskbar button of an off-screen browser window through the shell's
// ITaskbarList. DeleteTab changes neither the window's style nor its visibility, so the page keeps
// rendering as a visible page.
#include <windows.h>
#include <shobjidl.h>

#include <chrono>
#include <thread>

#include "shell/logging.h"
#include "system/taskbar.h"
#include "util/win_text.h"

namespace tarnwicket::system {

namespace {

shell::Logger log() {
    static auto l = shell::get_logger("app.taskbar_win");
    return l;
}

// The shell's TaskbarList class and its ITaskbarList interface.
const GUID CLSID_TASKBAR_LIST = {0x56FDF344, 0xFD6D, 0x11d0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
const GUID IID_TASKBAR_LIST = {0x56FDF342, 0xFD6D, 0x11d0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};

// Runs inside EnumWindows on the calling thread; `param` carries the address of the vector that
// find_offscreen_window keeps on its stack for the length of that call.
BOOL CALLBACK collect_window(HWND hwnd, LPARAM param) {
    auto* out = reinterpret_cast<std::vector<WindowInfo>*>(param);
    WindowInfo w;
    w.handle = reinterpret_cast<std::uintptr_t>(hwnd);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    w.pid = pid;
    w.visible = IsWindowVisible(hwnd) != FALSE;
    char cls[64] = {};
    // A failed call leaves the class name empty, which cannot equal BROWSER_WINDOW_CLASS, so
    // pick_offscreen_window passes over the window.
    if (GetClassNameA(hwnd, cls, sizeof cls) > 0) w.class_name = cls;
    RECT r{};
    // When the rectangle cannot be read, all four edges stay 0; the window then has no size and is
    // not picked.
    if (GetWindowRect(hwnd, &r)) {
        w.left = r.left;
        w.top = r.top;
        w.right = r.right;
        w.bottom = r.bottom;
    }
    out->push_back(std::move(w));
    return TRUE;  // always to the end: the first candidate in enumeration order wins
}

// Takes a fresh snapshot on each call, so the polling in hide_worker notices a window that was
// created or moved since the last round.
std::optional<std::uintptr_t> find_offscreen_window(unsigned long pid) {
    std::vector<WindowInfo> windows;
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
    return pick_offscreen_window(windows, pid);
}

// COM must already be initialised on the calling thread, which hide_worker does before its loop.
bool delete_tab(HWND hwnd) {
    ITaskbarList* list = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_TASKBAR_LIST, nullptr, CLSCTX_INPROC_SERVER, IID_TASKBAR_LIST,
                                  reinterpret_cast<void**>(&list));
    if (hr != S_OK || !list) return false;
    bool ok = false;
    // ITaskbarList requires HrInit before its other methods are used.
    list->HrInit();
    ok = list->DeleteTab(hwnd) == S_OK;
    list->Release();
    return ok;
}

void name_this_thread(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607 on; older systems simply keep unnamed threads.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // GetModuleHandleW adds no reference to the module, so there is nothing to free here.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
    if (fn) fn(GetCurrentThread(), util::widen(name).c_str());
}

void hide_worker(int pid, double timeout_sec) {
    name_this_thread("taskbar-hide-" + std::to_string(pid));
    // The result is kept because only a successful call, S_FALSE included, must be balanced by
    // CoUninitialize on this thread.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    try {
        // The steady clock keeps the wait independent of changes to the system time. With a
        // timeout of 0 or less the loop body does not run and the not-found message is logged.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
        bool found = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto hwnd = find_offscreen_window(static_cast<unsigned long>(pid))) {
                bool ok = delete_tab(reinterpret_cast<HWND>(*hwnd));
                log()->debug("taskbar: DeleteTab pid={} hwnd={} -> {}", pid, *hwnd, ok ? "True" : "False");
                // Set even when DeleteTab failed: the first window found ends the wait, and the
                // deletion is not tried again.
                found = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!found) log()->debug("taskbar: no off-screen window found for pid={} within {:.1f}s", pid, timeout_sec);
    } catch (const std::exception& e) {
        log()->debug("taskbar: hide failed for pid={}: {}", pid, e.what());
    }
    if (SUCCEEDED(init)) CoUninitialize();
}

}  // namespace

void hide_offscreen_taskbar_button(int pid, double timeout_sec) {
    if (pid <= 0) return;
    try {
        // The thread gets its own copies of both arguments, so it may outlive this call. Starting
        // it can throw, which is logged below rather than passed to the caller.
        std::thread(hide_worker, pid, timeout_sec).detach();
    } catch (const std::exception& e) {
        log()->debug("taskbar: hide spawn failed for pid={}: {}", pid, e.what());
    }
}

}  // namespace tarnwicket::system
