// Windows start at login: the value "tarnwicket" under the current user's Run key.
#include <windows.h>

#include "system/autostart.h"
#include "util/win_text.h"

namespace tarnwicket::system::autostart {

namespace fs = std::filesystem;

namespace {

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const VALUE_NAME = L"tarnwicket";

// Owns one registry handle and closes it on every way out of the function, early returns and
// exceptions included. A handle that was never opened stays null and is not closed.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

}  // namespace

fs::path launcher_path() {
    fs::path exe(util::module_path());
    return exe.parent_path() / L"tarnwicket.exe";
}

Outcome enable() {
    try {
        Key key;
        // Opens the key when it exists and creates it otherwise, so a profile without a Run key
        // also works. The access asked for covers setting values only.
        LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.h, nullptr);
        if (rc != ERROR_SUCCESS) return {false, "写注册表失败：" + util::win_error_text(static_cast<DWORD>(rc))};
        const std::wstring value = util::widen(run_value(util::narrow(launcher_path().wstring())));
        // The size is in bytes and includes the terminating null that REG_SZ data should carry:
        // with two-byte wchar_t, a value of 10 characters is passed as (10 + 1) * 2 = 22.
        rc = RegSetValueExW(key.h, VALUE_NAME, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return {false, "写注册表失败：" + util::win_error_text(static_cast<DWORD>(rc))};
        return {true, "已写入注册表 HKCU Run"};
    } catch (const std::exception& e) {
        return {false, std::string("写注册表失败：") + e.what()};
    }
}

Outcome disable() {
    try {
        Key key;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key.h);
        // No Run key at all holds no value either.
        if (rc == ERROR_FILE_NOT_FOUND) return {true, "已从注册表 HKCU Run 移除"};
        if (rc != ERROR_SUCCESS) return {false, "删注册表项失败：" + util::win_error_text(static_cast<DWORD>(rc))};
        rc = RegDeleteValueW(key.h, VALUE_NAME);
        // A value that is already gone counts as removed, so disable can be called repeatedly with
        // the same answer.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return {false, "删注册表项失败：" + util::win_error_text(static_cast<DWORD>(rc))};
        return {true, "已从注册表 HKCU Run 移除"};
    } catch (const std::exception& e) {
        return {false, std::string("删注册表项失败：") + e.what()};
    }
}

bool is_enabled() {
    Key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS) return false;
    // Null for type, data and size asks only whether the value exists. The stored path is not
    // compared, so a value naming another location also counts as enabled.
    return RegQueryValueExW(key.h, VALUE_NAME, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

Status status() { return {"windows", is_enabled(), launch_command(util::narrow(launcher_path().wstring()))}; }

}  // namespace tarnwicket::system::autostart
