// Windows: the same process runner as elsewhere (argument vector, captured output, a time limit, the
// whole tree ended when the limit passes), built on a job object. Children never get a console window.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "util/process.h"
#include "util/win_text.h"

namespace tarnwicket::util {

namespace {

// One argument as the C runtime splits a command line: quoted when it has blanks or quotes, with
// backslashes doubled only where they precede a quote.
std::wstring quote_argument(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

// The inherited environment with `extra` added or replacing, as a sorted UTF-16 block.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> vars;
    if (wchar_t* env = GetEnvironmentStringsW()) {
        for (wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring kv = p;
            size_t eq = kv.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        FreeEnvironmentStringsW(env);
    }
    for (const auto& [k, v] : extra) vars[widen(k)] = widen(v);
    std::wstring block;
    for (const auto& [k, v] : vars) {
        block += k + L"=" + v;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Console programs write in the console's code page; a program without a console uses the OEM one.
UINT output_codepage() {
    UINT cp = GetConsoleOutputCP();
    return cp ? cp : GetOEMCP();
}

struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
};

// Reads one pipe to its end on a thread of its own; the main thread waits for it with a limit.
class PipeReader {
public:
    PipeReader(HANDLE h, size_t max) : h_(h), max_(max), thread_([this] { loop(); }) {}
    ~PipeReader() {
        if (thread_.joinable()) thread_.join();
    }
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [this] { return done_; });
    }
    std::string take() {
        if (thread_.joinable()) thread_.join();
        return std::move(data_);
    }

private:
    void loop() {
        char buf[16384];
        DWORD got = 0;
        while (ReadFile(h_, buf, sizeof buf, &got, nullptr) && got > 0) {
            if (data_.size() < max_) data_.append(buf, std::min<size_t>(got, max_ - data_.size()));
        }
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
    }
    HANDLE h_;
    size_t max_;
    std::string data_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

std::string which(const std::string& name) {
    if (name.empty()) return {};
    std::wstring w = widen(name);
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (n == 0 || n >= MAX_PATH) return {};
    return narrow(std::wstring(found, n));
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& opts) {
    ProcessResult res;
    if (argv.empty()) return res;
    const std::string exe = which(argv[0]);
    if (exe.empty()) {
        res.err = "executable not found: " + argv[0];
        res.exit_code = 127;
        return res;
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r.h, &in_w.h, &sa, 0) || !CreatePipe(&out_r.h, &out_w.h, &sa, 0) ||
        !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
        throw std::runtime_error("pipe failed: " + win_error_text(GetLastError()));
    // Our own ends stay with us.
    SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

    std::wstring cmdline;
    for (const auto& a : argv) {
        if (!cmdline.empty()) cmdline += L' ';
        cmdline += quote_argument(widen(a));
    }
    std::wstring env = environment_block(opts.extra_env);
    std::wstring cwd = opts.cwd ? widen(*opts.cwd) : std::wstring();

    Handle job;
    job.h = CreateJobObjectW(nullptr, nullptr);
    if (job.h) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r.h;
    si.hStdOutput = out_w.h;
    si.hStdError = err_w.h;
    PROCESS_INFORMATION pi{};
    std::wstring exe_w = widen(exe);
    if (!CreateProcessW(exe_w.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, env.data(),
                        cwd.empty() ? nullptr : cwd.c_str(), &si, &pi)) {
        res.err = "cannot start " + exe + ": " + win_error_text(GetLastError());
        res.exit_code = 127;
        return res;
    }
    Handle process, thread;
    process.h = pi.hProcess;
    thread.h = pi.hThread;
    if (job.h) AssignProcessToJobObject(job.h, process.h);
    ResumeThread(thread.h);
    res.started = true;
    in_r.reset();
    out_w.reset();
    err_w.reset();

    std::thread writer;
    if (!opts.input.empty()) {
        writer = std::thread([&] {
            DWORD written = 0;
            size_t off = 0;
            while (off < opts.input.size() &&
                   WriteFile(in_w.h, opts.input.data() + off, static_cast<DWORD>(opts.input.size() - off), &written, nullptr))
                off += written;
            in_w.reset();
        });
    } else {
        in_w.reset();
    }
    PipeReader out_reader(out_r.h, opts.max_output), err_reader(err_r.h, opts.max_output);

    const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
    auto end_tree = [&] {
        if (job.h) TerminateJobObject(job.h, 1);
        else TerminateProcess(process.h, 1);
    };
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return static_cast<DWORD>(left > 0 ? left : 0);
    };
    if (WaitForSingleObject(process.h, left_ms()) == WAIT_TIMEOUT) {
        res.timed_out = true;
        end_tree();
        WaitForSingleObject(process.h, INFINITE);
    }
    // The program has ended; what it started may still hold the outputs open until the limit.
    if (!out_reader.wait_until(deadline) || !err_reader.wait_until(deadline)) {
        res.timed_out = true;
        end_tree();
    }
    // A writer blocked on a program that stopped reading is released when the tree ends.
    if (writer.joinable()) writer.join();
    res.out = codepage_to_utf8(out_reader.take(), output_codepage());
    res.err = codepage_to_utf8(err_reader.take(), output_codepage());
    DWORD code = 0;
    GetExitCodeProcess(process.h, &code);
    res.exit_code = static_cast<int>(code);
    return res;
}

}  // namespace tarnwicket::util
