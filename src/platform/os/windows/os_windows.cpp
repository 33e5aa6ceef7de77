// Windows implementation of the OS layer. Not built on Linux; to be completed
// and tested on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "platform/os/os.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD, or fail when strict.
std::optional<std::string> narrow(std::wstring_view w, bool strict) {
    // Empty input returns at once, since a zero-length conversion would report failure.
    if (w.empty()) return std::string();
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the conversion; without it such a unit
    // becomes U+FFFD.
    const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
    // The first call only measures; a result of 0 or less gives nullopt.
    const int n = WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Either code means part of the path is missing, which create_dir_all answers by making the parent
// first.
bool is_not_found(int code) { return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND; }

bool is_dir(const fs::path& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

OsResult<Metadata> metadata_of(const fs::path& p, bool follow) {
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory; FILE_FLAG_OPEN_REPARSE_POINT opens
    // a link itself rather than its target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Access 0 reads attributes only, and full sharing keeps the open from blocking others.
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    FILE_BASIC_INFO info{};
    const BOOL ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
    // The error is saved before CloseHandle, which could change it.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return unexpected(os_error(static_cast<int>(err)));
    // Without following, any reparse point counts as Other, even a junction to a directory.
    if (!follow && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Metadata{FileKind::Other};
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Metadata{FileKind::Directory};
    return Metadata{FileKind::File};
}

}  // namespace

OsError os_error(int code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // The system-allocated buffer is freed with LocalFree, then trailing CR, LF and spaces are
    // cut: "Access is denied.\r\n" for code 5 ends as "Access is denied. (os error 5)".
    std::wstring w = n ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    std::string text = w.empty() ? "Unknown error" : narrow(w, false).value_or("Unknown error");
    return {code, text + " (os error " + std::to_string(code) + ")"};
}

OsError last_os_error() { return os_error(static_cast<int>(GetLastError())); }

std::optional<fs::path> known_folder(KnownFolder which) {
    // Any value other than Downloads or Pictures maps to the profile folder.
    const KNOWNFOLDERID* id = which == KnownFolder::Downloads  ? &FOLDERID_Downloads
                              : which == KnownFolder::Pictures ? &FOLDERID_Pictures
                                                               : &FOLDERID_Profile;
    PWSTR p = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &p);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && p) out = fs::path(p);
    // Called on failure too, where p may still be null.
    CoTaskMemFree(p);
    return out;
}

std::optional<std::string> env_utf8(const char* name) {
    const std::wstring wname(name, name + std::strlen(name));  // names are ASCII
    // With a size of 0 the call returns the length needed including the terminator, and 0 when the
    // variable is absent.
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::vector<wchar_t> buf(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    // A length of n or more means the value grew between the two calls; that case is reported as
    // absent.
    if (got == 0 || got >= n) return std::nullopt;
    // Strict narrowing returns nothing for a value that is not valid UTF-16.
    return narrow(std::wstring_view(buf.data(), got), true);
}

Status<OsError> create_dir_all(const fs::path& p) {
    // An empty path counts as already made.
    if (p.empty()) return Ok{};
    if (CreateDirectoryW(p.c_str(), nullptr)) return Ok{};
    const int first = static_cast<int>(GetLastError());
    // An error other than not-found, such as the folder already existing, is success only when a
    // directory is really there.
    if (!is_not_found(first)) {
        if (is_dir(p)) return Ok{};
        return unexpected(os_error(first));
    }
    const fs::path parent = p.parent_path();
    // At a root the parent equals the path, which ends the recursion with the first error.
    if (parent == p) return unexpected(os_error(first));
    if (auto r = create_dir_all(parent); !r) return r;
    // The retry follows the creation of the parents; the is_dir check also accepts a folder that
    // appeared meanwhile.
    if (CreateDirectoryW(p.c_str(), nullptr)) return Ok{};
    const int again = static_cast<int>(GetLastError());
    if (is_dir(p)) return Ok{};
    return unexpected(os_error(again));
}

OsResult<Metadata> metadata(const fs::path& p) { return metadata_of(p, true); }

OsResult<Metadata> symlink_metadata(const fs::path& p) { return metadata_of(p, false); }

OsResult<fs::path> canonicalize(const fs::path& p) {
    HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // VOLUME_NAME_DOS answers \\?\C:\... or \\?\UNC\server\share\...; kept as is.
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
        if (n == 0) {
            const OsError e = last_os_error();
            CloseHandle(h);
            return unexpected(e);
        }
        // On success n excludes the terminator, so it is always less than the buffer size.
        if (n < buf.size()) {
            CloseHandle(h);
            return fs::path(std::wstring(buf.data(), n));
        }
        buf.resize(n);
    }
}

fs::path path_from_utf8(std::string_view s) {
    // The bytes are read as UTF-8 through std::u8string.
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// Unpaired surrogates become U+FFFD; an empty string comes back only when the conversion fails or
// the path is empty.
std::string path_to_text(const fs::path& p) { return narrow(p.native(), false).value_or(std::string()); }

}  // namespace dedu::os

namespace dedu::os {

// TempFile: CreateFileW(CREATE_NEW) of a random name in the folder;
// commit_replace is MoveFileExW(MOVEFILE_REPLACE_EXISTING), commit_no_replace
// is MoveFileExW without it (ERROR_ALREADY_EXISTS when taken); sync is
// FlushFileBuffers. Written with the rest of the Windows layer.

}  // namespace dedu::os
