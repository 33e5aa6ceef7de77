/*
 * Creates an installer package under a random name in a given folder, lets the caller write it and
 * read it back at offsets through one Windows handle, and hands it to msiexec for a passive
 * install. create_in first makes the folder and requires it to be a plain directory rather than a
 * reparse point, then opens a fresh name with CREATE_NEW. start_passive_installer closes the
 * handle before launching msiexec and records that the installer started. The destructor deletes
 * the file only when no installer was started, so a launched install keeps its package.
 */
#include "os/package_file.hpp"

#include <windows.h>

#include <random>
#include <utility>

#include "base/format.hpp"
#include "os/os.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// Only an ERROR_FILE_EXISTS collision uses up a try; after 16 collisions create_in gives up with
// that error.
constexpr int NAME_TRIES = 16;

// Reads the calling thread's last Windows error, so it must run right after the failing call,
// before anything else can overwrite that error.
std::string last_error() { return os::last_os_error().message; }

// handle_ holds the HANDLE as an integer, and close_handle uses -1 as its closed mark.
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::wstring random_name() {
    std::random_device rd;
    wchar_t buf[40];
    // Two 32-bit draws give 16 hex digits; "dedu-update-" (12) + 16 + ".msi" (4) + the terminator
    // is 33 units, within the 40 of buf.
    swprintf(buf, sizeof buf / sizeof buf[0], L"dedu-update-%08x%08x.msi", rd(), rd());
    return buf;
}

}  // namespace

// The folder lies in the user's profile, whose access list admits only the
// user (and the system); the folder inherits it.
Result<PackageFile, std::string> PackageFile::create_in(const fs::path& dir) {
    // create_dir_all also succeeds when the folder already exists.
    if (auto made = os::create_dir_all(dir); !made) return unexpected(made.error().message);
    const DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return unexpected(last_error());
    // A reparse point such as a junction or symbolic link could lead the file elsewhere, so only a
    // plain directory is accepted.
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        return unexpected(text::fill("{} 不是当前用户专用的文件夹", os::path_to_text(dir)));
    for (int i = 0; i < NAME_TRIES; ++i) {
        fs::path file = dir / random_name();
        // CREATE_NEW fails instead of opening an existing file, so the package is never a file
        // that was already there; FILE_SHARE_READ lets other openers read but not write or delete
        // while the handle is open.
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // The open handle passes to the PackageFile, which closes it.
        if (h != INVALID_HANDLE_VALUE) return PackageFile(std::move(file), reinterpret_cast<std::intptr_t>(h));
        // Any error other than a name collision ends the loop at once.
        if (GetLastError() != ERROR_FILE_EXISTS) return unexpected(last_error());
    }
    return unexpected(os::os_error(ERROR_FILE_EXISTS).message);
}

PackageFile::~PackageFile() {
    close_handle();
    // started_ is set only after CreateProcessW succeeds, so a failed launch still deletes the
    // file; a failed DeleteFileW is ignored.
    if (!started_) DeleteFileW(path_.c_str());
}

void PackageFile::close_handle() {
    // std::exchange sets handle_ to -1 before the handle is closed, so a second call, as from the
    // destructor after start_passive_installer, does nothing.
    if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

Status<std::string> PackageFile::write(std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a DWORD length, so data goes in pieces of at most 1 GiB (0x40000000);
        // 3.5 GiB becomes 1, 1, 1 and 0.5 GiB writes, and a short write continues from `done`.
        const DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(as_handle(handle_), data.data(), want, &done, nullptr)) return unexpected(last_error());
        data.remove_prefix(done);
    }
    return Ok{};
}

Result<std::size_t, std::string> PackageFile::read_at(std::uint64_t offset, unsigned char* buf, std::size_t n) {
    OVERLAPPED at{};
    // The 64-bit offset is split into low and high halves: 0x100000010 gives Offset 0x10 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // One call reads at most 1 GiB, so the caller may get fewer than n bytes and must loop.
    const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), buf, want, &got, &at)) {
        // Reading at or past the end reports ERROR_HANDLE_EOF, which becomes a count of 0, so 0
        // means end of file.
        if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return unexpected(last_error());
    }
    return static_cast<std::size_t>(got);
}

Status<std::string> PackageFile::start_passive_installer() {
    // The handle, which denies write and delete sharing, is closed before msiexec opens the
    // package.
    close_handle();
    // msiexec from the system folder, never found through the search path.
    wchar_t system[MAX_PATH];
    const UINT len = GetSystemDirectoryW(system, MAX_PATH);
    // 0 is a failure, and a length of MAX_PATH or more means the buffer was too small, since the
    // call then reports the size it needs.
    if (len == 0 || len >= MAX_PATH) return unexpected(last_error());
    const std::wstring msiexec = std::wstring(system, len) + L"\\msiexec.exe";
    // Both paths are quoted so spaces in them do not split the arguments; /i installs the package
    // and /passive runs unattended with a progress bar.
    std::wstring command = L"\"" + msiexec + L"\" /i \"" + path_.native() + L"\" /passive";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // DETACHED_PROCESS gives the installer no console and CREATE_NEW_PROCESS_GROUP puts it in a
    // group of its own.
    if (!CreateProcessW(msiexec.c_str(), command.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi))
        return unexpected(last_error());
    // Both handles are closed at once: the installer is not waited for and keeps running on its
    // own.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // From here on the destructor leaves the file for the installer.
    started_ = true;
    return Ok{};
}

}  // namespace dedu::os
