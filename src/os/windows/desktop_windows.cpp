// Windows side of the desktop support: process arguments, the program file,
// the start entry under the user's Run key, the URL scheme handler under the
// user's Classes key, and the fatal stop.
#include <windows.h>
#include <shellapi.h>
#ifdef _MSC_VER
#include <intrin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "os/os.hpp"
#include "os/windows/wide.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

OsError registry_error(LSTATUS rc) { return os_error(static_cast<int>(rc)); }

// The program quoted, so a path with blanks starts the program and not a
// prefix of it.
std::wstring quoted(const fs::path& program) { return L"\"" + program.native() + L"\""; }

// Sets a text value of a key below HKEY_CURRENT_USER (nullptr: the key's
// default value), creating the key.
Status<OsError> set_user_value(const std::wstring& key, const wchar_t* name, const std::wstring& data) {
    const LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name, REG_SZ, data.c_str(),
                                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) return unexpected(registry_error(rc));
    return Ok{};
}

}  // namespace

std::vector<std::string> process_args() {
    std::vector<std::string> args;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return args;
    for (int i = 0; i < n; ++i) args.push_back(win::narrow(argv[i]));
    LocalFree(argv);
    return args;
}

OsResult<fs::path> current_exe() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return unexpected(last_os_error());
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        buf.resize(buf.size() * 2);  // cut short: try a larger buffer
    }
}

OsResult<bool> login_entry_enabled(const LoginEntry& entry) {
    const LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, win::widen(entry.name).c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS) return true;
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    return unexpected(registry_error(rc));
}

Status<OsError> enable_login_entry(const LoginEntry& entry) {
    return set_user_value(RUN_KEY, win::widen(entry.name).c_str(), quoted(entry.program));
}

Status<OsError> disable_login_entry(const LoginEntry& entry) {
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, win::widen(entry.name).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return unexpected(registry_error(rc));
    return Ok{};
}

Status<OsError> register_url_scheme(std::string_view scheme, const LoginEntry& entry) {
    const std::wstring key = L"Software\\Classes\\" + win::widen(scheme);
    if (auto r = set_user_value(key, nullptr, L"URL:" + win::widen(entry.name)); !r) return r;
    if (auto r = set_user_value(key, L"URL Protocol", L""); !r) return r;
    return set_user_value(key + L"\\shell\\open\\command", nullptr, quoted(entry.program) + L" \"%1\"");
}

[[noreturn]] void fatal_stop(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
#ifdef _MSC_VER
    __fastfail(FAST_FAIL_FATAL_APP_EXIT);
#else
    // What __fastfail compiles to on x64: the code in ecx, interrupt 0x29.
    __asm__ __volatile__("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT) : "memory");
#endif
    std::abort();  // not reached
}

}  // namespace dedu::os
