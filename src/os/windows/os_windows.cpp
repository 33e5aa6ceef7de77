// Windows implementation of the OS layer: known folders, final paths in their
// \\?\ form, FormatMessageW texts, Winsock listener, Win32 time zones.
#include "os/os.hpp"

#include <winsock2.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "base/format.hpp"
#include "os/windows/wide.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// Both codes mean some part of the path is missing; create_dir_all takes this as the cue to make
// the parents first.
bool is_not_found(DWORD code) { return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND; }

// Also false when the attributes cannot be read, so a missing path counts as not a folder.
bool is_dir(const fs::path& p) {
    const DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

OsError error_of(DWORD code) { return os_error(static_cast<int>(code)); }

// Opens what the path names without any access right, for reading its
// attributes or its final path; folders need FILE_FLAG_BACKUP_SEMANTICS.
HANDLE open_for_query(const fs::path& p, bool follow) {
    // Without follow, FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself rather than
    // what it points to.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// With follow false, a reparse point is reported as Other before the folder bit is looked at, so a
// junction to a folder is not a Directory here.
OsResult<Metadata> metadata_of(const fs::path& p, bool follow) {
    HANDLE h = open_for_query(p, follow);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    FILE_BASIC_INFO info{};
    const BOOL ok = GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info);
    // Read before CloseHandle, which may change the last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return unexpected(error_of(err));
    if (!follow && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Metadata{FileKind::Other};
    if (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Metadata{FileKind::Directory};
    return Metadata{FileKind::File};
}

// The final path of an open file or folder, in its \\?\ form.
OsResult<fs::path> final_path_of(HANDLE h) {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // VOLUME_NAME_DOS answers \\?\C:\... or \\?\UNC\server\share\...,
        // kept as it is.
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
        if (n == 0) return unexpected(last_os_error());
        if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
        // Example: for a 300-character path against the 260-wide buffer, the call returns 301; the
        // buffer grows to 301 and the next pass returns 300, which is below the size and ends the
        // loop.
        buf.resize(n);  // n counts the terminating NUL here
    }
}

// The volume and file index of an open file or folder.
OsResult<std::pair<DWORD, std::uint64_t>> identity_of(HANDLE h) {
    // The volume serial number and the 64-bit file index, joined from its high and low halves,
    // tell two handles to the same file apart from handles to different files.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return unexpected(last_os_error());
    return std::pair{info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Ok while the folder open as `dir` is at `path`: its final path is still
// `path`, and what has that name there, not followed, is this very folder
// (Wine keeps the final path a handle was opened by; the second test holds
// there too).
Status<OsError> still_at(HANDLE dir, const fs::path& path) {
    auto now = final_path_of(dir);
    if (!now) return unexpected(now.error());
    auto here = identity_of(dir);
    if (!here) return unexpected(here.error());
    // Opened without following, so a link put at path in place of the folder has its own identity
    // and fails the comparison below.
    HANDLE h = open_for_query(path, false);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    auto there = identity_of(h);
    CloseHandle(h);
    if (!there) return unexpected(there.error());
    // A changed final path means the folder moved; a different identity means something else now
    // has its name. Both are reported as ERROR_PATH_NOT_FOUND.
    if (*now != path || *here != *there) return unexpected(error_of(ERROR_PATH_NOT_FOUND));
    return Ok{};
}

// Ok when the open file lies in the open folder, both read by handle.
Status<OsError> file_in_folder(HANDLE file, HANDLE folder) {
    auto f = final_path_of(file);
    if (!f) return unexpected(f.error());
    auto d = final_path_of(folder);
    if (!d) return unexpected(d.error());
    if (f->parent_path() != *d) return unexpected(error_of(ERROR_PATH_NOT_FOUND));
    return Ok{};
}

// A handle to the folder the path leads to, links followed.
OsResult<HANDLE> open_folder(const fs::path& p) {
    // Links are followed; a path that ends at a file is closed and reported as ERROR_DIRECTORY.
    HANDLE h = open_for_query(p, true);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
        const OsError e = last_os_error();
        CloseHandle(h);
        return unexpected(e);
    }
    if (!(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        return unexpected(error_of(ERROR_DIRECTORY));
    }
    return h;
}

std::optional<fs::path> known_folder_by_id(const KNOWNFOLDERID& id) {
    PWSTR p = nullptr;
    // The shell allocates the text, and it is freed in every case. An empty result counts as
    // unknown, just like a failure.
    const HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &p);
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && p && *p) out = fs::path(p);
    CoTaskMemFree(p);
    return out;
}

// A FILETIME counts 100-nanosecond ticks since 1601 in two 32-bit halves; this joins them into one
// count.
std::int64_t filetime_ticks(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The offset east of UTC of the current Windows time zone at the UTC instant t,
// daylight saving time of that date included.
std::optional<long> utc_offset_at(std::time_t t) {
    constexpr std::int64_t TICKS_PER_SEC = 10000000;
    constexpr std::int64_t EPOCH_1601_TO_1970_SECS = 11644473600;
    // Example: t = 0 (1970-01-01 UTC) becomes 11644473600 * 10000000 = 116444736000000000 ticks.
    const auto ticks =
        static_cast<std::uint64_t>((static_cast<std::int64_t>(t) + EPOCH_1601_TO_1970_SECS) * TICKS_PER_SEC);
    const FILETIME utc_ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    TIME_ZONE_INFORMATION zone{};  // the rules of that year
    FILETIME local_ft{};
    // The zone rules are fetched for the UTC year of t, so a past or future date uses that year's
    // daylight-saving dates, not the current year's.
    if (!FileTimeToSystemTime(&utc_ft, &utc) || !GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) ||
        !SystemTimeToTzSpecificLocalTime(&zone, &utc, &local) || !SystemTimeToFileTime(&local, &local_ft))
        return std::nullopt;
    // Example: a local time two hours ahead differs by 72000000000 ticks, which gives 7200
    // seconds.
    return static_cast<long>((filetime_ticks(local_ft) - filetime_ticks(utc_ft)) / TICKS_PER_SEC);
}

// Names the calling thread. SetThreadDescription is looked up: the headers
// of mingw-w64 do not declare it.
void name_this_thread(const std::wstring& name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up once per process on the first call; when kernel32 has no such export, set is null
    // and threads stay unnamed.
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(GetCurrentThread(), name.c_str());
}

// Winsock is started once per process (Asio starts it too; the calls count).
int start_winsock() {
    // The function-local static runs WSAStartup once; every later call returns that first result,
    // even a failure.
    static const int rc = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return rc;
}

}  // namespace

// FormatMessageW allocates the text itself, and trailing CR, LF and blanks are cut. A code with no
// system text becomes "Unknown error N"; either way the text ends in "(os error N)" with the same
// code.
OsError os_error(int code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    const std::string description = w.empty() ? text::fill("Unknown error {}", code) : win::narrow(w);
    return {code, text::fill("{} (os error {})", description, code)};
}

OsError last_os_error() { return error_of(GetLastError()); }

std::optional<fs::path> known_folder(KnownFolder which) {
    switch (which) {
        case KnownFolder::Downloads: return known_folder_by_id(FOLDERID_Downloads);
        case KnownFolder::Pictures: return known_folder_by_id(FOLDERID_Pictures);
        case KnownFolder::Profile: return known_folder_by_id(FOLDERID_Profile);
    }
    // Reached only for a value outside the listed cases.
    return std::nullopt;
}

std::optional<std::string> env_utf8(const char* name) {
    const std::wstring wname = win::widen(name);
    // Clearing the last error first lets a zero result be told apart: ERROR_ENVVAR_NOT_FOUND means
    // unset, and anything else is taken as the empty text.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();  // set to the empty text
    }
    // n includes the NUL. A second result of n or more means the value grew between the two calls,
    // and that case yields nullopt rather than a cut value.
    std::vector<wchar_t> buf(n);
    const DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    if (got == 0 || got >= n) return std::nullopt;
    return win::narrow_strict(std::wstring_view(buf.data(), got));
}

// An empty path is a no-op. Errors other than a missing parent succeed only if a folder already
// stands at p, so a file with that name fails.
Status<OsError> create_dir_all(const fs::path& p) {
    if (p.empty()) return Ok{};
    if (CreateDirectoryW(p.c_str(), nullptr)) return Ok{};
    const DWORD first = GetLastError();
    if (!is_not_found(first)) {
        if (is_dir(p)) return Ok{};
        return unexpected(error_of(first));
    }
    // A parent is missing: create the parents, then try again.
    const fs::path parent = p.parent_path();
    // A root is its own parent, so the recursion stops there with the first error instead of
    // looping.
    if (parent.empty() || parent == p) return unexpected(error_of(first));
    if (auto r = create_dir_all(parent); !r) return r;
    if (CreateDirectoryW(p.c_str(), nullptr)) return Ok{};
    const DWORD again = GetLastError();
    if (is_dir(p)) return Ok{};  // made by someone else meanwhile
    return unexpected(error_of(again));
}

OsResult<Metadata> metadata(const fs::path& p) { return metadata_of(p, true); }

OsResult<Metadata> symlink_metadata(const fs::path& p) { return metadata_of(p, false); }

OsResult<fs::path> canonicalize(const fs::path& p) {
    HANDLE h = open_for_query(p, true);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    auto out = final_path_of(h);
    CloseHandle(h);
    return out;
}

fs::path path_from_utf8(std::string_view s) { return fs::path(win::widen(s)); }

fs::path path_from_utf8(std::string&& s) { return path_from_utf8(std::string_view(s)); }

std::string path_to_text(const fs::path& p) { return win::narrow(p.native()); }

// Falls back to the current folder when the roaming app data folder is unknown; the config folder
// is the same.
fs::path user_data_dir() { return known_folder_by_id(FOLDERID_RoamingAppData).value_or(fs::path(".")); }

fs::path user_config_dir() { return user_data_dir(); }

OsResult<std::string> read_regular_file(const fs::path& p, std::size_t max_bytes) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    auto fail = [h](DWORD code) {
        CloseHandle(h);
        return OsResult<std::string>(unexpected(os_error(static_cast<int>(code))));
    };
    // Only disk files are read; pipes, consoles and devices are refused before any read.
    if (GetFileType(h) != FILE_TYPE_DISK) return fail(ERROR_INVALID_PARAMETER);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return fail(GetLastError());
    // The size is checked before reading; the loop checks again because the count is taken from
    // the bytes actually read.
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return fail(ERROR_FILE_TOO_LARGE);
    std::string out;
    char buf[16384];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) return fail(GetLastError());
        if (got == 0) break;
        out.append(buf, got);
        if (out.size() > max_bytes) return fail(ERROR_FILE_TOO_LARGE);  // it grew meanwhile
    }
    CloseHandle(h);
    return out;
}

// The offset is added to t and the sum split with gmtime_s, which yields local wall time. When the
// zone lookup fails the offset is 0, so the time is UTC. tm_isdst is -1 because the daylight flag
// is not worked out here.
LocalTime local_time(std::time_t t) {
    LocalTime lt{};
    lt.utc_offset_secs = utc_offset_at(t).value_or(0);
    const std::time_t shifted = t + lt.utc_offset_secs;
    gmtime_s(&lt.tm, &shifted);
    lt.tm.tm_isdst = -1;
    return lt;
}

OsResult<NativeSocket> open_listener(std::array<std::uint8_t, 4> address, std::uint16_t port, int backlog) {
    if (const int rc = start_winsock(); rc != 0) return unexpected(os_error(rc));
    // Overlapped for the I/O completion port of the runtime; never inherited.
    const SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return unexpected(os_error(WSAGetLastError()));
    u_long non_blocking = 1;
    // SO_EXCLUSIVEADDRUSE keeps other sockets from binding the same address and port while this
    // one holds it.
    const BOOL exclusive = TRUE;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The four bytes go in as given, which is network order; for example, {127, 0, 0, 1} is the
    // loopback address.
    std::memcpy(&addr.sin_addr, address.data(), 4);
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive) !=
            0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, backlog) != 0) {
        // The error is taken before closesocket, which may reset it.
        const OsError e = os_error(WSAGetLastError());
        closesocket(s);
        return unexpected(e);
    }
    return static_cast<NativeSocket>(s);
}

void set_non_inheritable(NativeSocket s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s)), HANDLE_FLAG_INHERIT, 0);
}

// Blocks until the thread ends, so job, which lives on the caller's stack, outlives every use by
// the thread. An exception from fn is caught on that thread and rethrown here in the caller.
Status<OsError> run_thread_with_stack(std::string_view name, std::size_t stack_bytes, std::function<void()> fn) {
    struct Job {
        std::wstring name;
        std::function<void()> fn;
        std::exception_ptr error;
    } job{win::widen(name), std::move(fn), nullptr};
    // The size is what the thread reserves; pages are committed as it grows.
    HANDLE h = CreateThread(
        nullptr, stack_bytes,
        [](void* p) -> DWORD {
            auto& j = *static_cast<Job*>(p);
            name_this_thread(j.name);
            try {
                j.fn();
            } catch (...) {
                j.error = std::current_exception();
            }
            return 0;
        },
        &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h) return unexpected(last_os_error());
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    if (job.error) std::rethrow_exception(job.error);
    return Ok{};
}

// Has nothing to do on this platform, and neither does raise_open_file_limit.
void release_large_blocks_on_free() {}

void raise_open_file_limit() {}

}  // namespace dedu::os

namespace dedu::os {

// Takes ownership of the handle: on failure it is closed here, and on success the OpenDir closes
// it. The stored path is the final path at this moment, which check_at_path compares against
// later.
OsResult<OpenDir> OpenDir::adopt(std::intptr_t handle) {
    const HANDLE h = reinterpret_cast<HANDLE>(handle);
    auto where = final_path_of(h);
    if (!where) {
        CloseHandle(h);
        return unexpected(where.error());
    }
    return OpenDir(std::move(*where), handle);
}

OsResult<OpenDir> OpenDir::open(const fs::path& p) {
    auto h = open_folder(p);
    if (!h) return unexpected(h.error());
    return adopt(reinterpret_cast<std::intptr_t>(*h));
}

// Win32 has no call relative to a folder handle: the child's path is built
// from the folder's final path, and what was opened there is read by handle.
OsResult<OpenDir> OpenDir::open_or_create_child(const fs::path& name, bool* created) const {
    auto here = current_path();
    if (!here) return unexpected(here.error());
    const fs::path p = *here / name;
    const bool made = CreateDirectoryW(p.c_str(), nullptr);
    // An existing entry is accepted here; open_folder then decides whether it is a folder.
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return unexpected(last_os_error());
    auto h = open_folder(p);
    // When the name already existed as a file, the caller sees ERROR_ALREADY_EXISTS rather than
    // ERROR_DIRECTORY; when the folder was just made, the raw error is passed on.
    if (!h) return unexpected(!made && h.error().code == ERROR_DIRECTORY ? error_of(ERROR_ALREADY_EXISTS) : h.error());
    if (created) *created = made;
    return adopt(reinterpret_cast<std::intptr_t>(*h));
}

// The moved-from object gets -1, so its destructor closes nothing.
OpenDir::OpenDir(OpenDir&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = -1; }

OpenDir::~OpenDir() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

OsResult<fs::path> OpenDir::current_path() const { return final_path_of(reinterpret_cast<HANDLE>(handle_)); }

Status<OsError> OpenDir::check_at_path() const { return still_at(reinterpret_cast<HANDLE>(handle_), path_); }

OsResult<fs::path> OpenDir::canonical_of(const fs::path& name) const {
    auto here = current_path();
    if (!here) return unexpected(here.error());
    HANDLE h = open_for_query(*here / name, true);
    if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
    auto out = final_path_of(h);
    CloseHandle(h);
    return out;
}

OsResult<bool> OpenDir::exists(const fs::path& name) const {
    // Any readable attributes count as existing; the path is built from path_, not from the
    // folder's current final path.
    if (GetFileAttributesW((path_ / name).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD err = GetLastError();
    if (is_not_found(err)) return false;
    return unexpected(error_of(err));
}

std::size_t OpenDir::remove_stale_temp_files(std::chrono::seconds max_age) const {
    // Windows lists and removes by path: only while the path leads here.
    if (!check_at_path()) return 0;
    WIN32_FIND_DATAW found{};
    const fs::path pattern = path_ / (win::widen(TEMP_FILE_PREFIX) + L"*");
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return 0;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Example: a max_age of 3600 seconds moves the cutoff back 36000000000 ticks, and only files
    // last written before that point are deleted.
    const std::int64_t cutoff = filetime_ticks(now) - static_cast<std::int64_t>(max_age.count()) * 10000000;
    std::size_t removed = 0;
    do {
        // Folders and reparse points are skipped even when their names match the pattern.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!is_temp_file_name(win::narrow(found.cFileName))) continue;
        if (filetime_ticks(found.ftLastWriteTime) >= cutoff) continue;
        // A failed delete is skipped without stopping the scan and is not counted.
        if (DeleteFileW((path_ / found.cFileName).c_str())) ++removed;
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return removed;
}

OsResult<TempFile> TempFile::create_in(const fs::path& dir) {
    auto d = OpenDir::open(dir);
    if (!d) return unexpected(d.error());
    return create_in(*d);
}

OsResult<TempFile> TempFile::create_in(const OpenDir& dir) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::mutex rng_mutex;
    // One generator for the whole process, seeded once and shared across threads under rng_mutex.
    static std::mt19937_64 rng{std::random_device{}()};
    HANDLE own_dir = nullptr;
    // The file gets its own duplicate of the folder handle, so it stays valid after the OpenDir is
    // gone.
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(dir.handle_), GetCurrentProcess(), &own_dir, 0,
                         FALSE, DUPLICATE_SAME_ACCESS))
        return unexpected(last_os_error());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(TEMP_FILE_PREFIX);
        {
            std::lock_guard lk(rng_mutex);
            // Eight characters, each picked from the 36 in alphabet by taking the generator's
            // value modulo 36.
            for (int i = 0; i < 8; ++i) name += alphabet[rng() % (sizeof alphabet - 1)];
        }
        fs::path p = dir.path() / name;
        // DELETE access: the file is renamed and removed by handle, wherever
        // its folder has gone.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // From here the TempFile owns both handles, so any return closes them, and an
            // uncommitted file is deleted.
            TempFile file(std::move(p), reinterpret_cast<std::intptr_t>(own_dir), reinterpret_cast<std::intptr_t>(h));
            // Made by path: it must lie in the folder held open.
            if (auto here = file_in_folder(h, own_dir); !here) return unexpected(here.error());
            return file;
        }
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            CloseHandle(own_dir);
            return unexpected(error_of(err));
        }
    }
    CloseHandle(own_dir);
    return unexpected(error_of(ERROR_FILE_EXISTS));
}

// The moved-from object counts as committed, so its destructor does not delete the file.
TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), dir_(o.dir_), handle_(o.handle_), committed_(o.committed_) {
    o.dir_ = -1;
    o.handle_ = -1;
    o.committed_ = true;
}

TempFile::~TempFile() {
    // The file is marked for deletion through its handle, so it goes away when that handle closes
    // below, whatever path it has by then.
    if (!committed_ && handle_ != -1) {
        FILE_DISPOSITION_INFO gone{TRUE};
        SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileDispositionInfo, &gone, sizeof gone);
    }
    (void)close_handle();
    if (dir_ != -1) CloseHandle(reinterpret_cast<HANDLE>(dir_));
}

Status<OsError> TempFile::close_handle() {
    if (handle_ == -1) return Ok{};
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    // Cleared before CloseHandle, so a failed close is never attempted again.
    handle_ = -1;
    if (!CloseHandle(h)) return unexpected(last_os_error());
    return Ok{};
}

Status<OsError> TempFile::write(std::string_view data) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    while (!data.empty()) {
        // Each call writes at most 2^30 bytes so the count fits a DWORD; a partial write resumes
        // with the rest.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD done = 0;
        if (!WriteFile(h, data.data(), want, &done, nullptr)) return unexpected(last_os_error());
        data.remove_prefix(done);
    }
    return Ok{};
}

Status<OsError> TempFile::truncate() {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER zero{};
    // Moves to offset 0 and ends the file there, leaving it empty, with the next write at the
    // start.
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return unexpected(last_os_error());
    return Ok{};
}

Status<OsError> TempFile::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return unexpected(last_os_error());
    return Ok{};
}

namespace {

// Renames the open file to `target`; the file stays open.
Status<OsError> rename_by_handle(HANDLE h, const fs::path& target, bool replace) {
    const std::wstring& name = target.native();
    // The struct already holds one wchar_t of FileName, which takes the NUL copied below;
    // FileNameLength counts the name without it.
    std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size())))
        return unexpected(last_os_error());
    return Ok{};
}

}  // namespace

// Renamed to `name` at the folder's final path, replacing what has that name.
Status<OsError> TempFile::replace_in(std::intptr_t folder, const fs::path& name) {
    // The target is built from the folder's final path as of now, so a folder that moved still
    // receives the file.
    auto at = final_path_of(reinterpret_cast<HANDLE>(folder));
    if (!at) return unexpected(at.error());
    if (auto r = rename_by_handle(reinterpret_cast<HANDLE>(handle_), *at / name, true); !r) return r;
    committed_ = true;
    return close_handle();
}

Status<OsError> TempFile::commit_replace(const fs::path& name) { return replace_in(dir_, name); }

Status<OsError> TempFile::commit_replace(const OpenDir& into, const fs::path& name) {
    return replace_in(into.handle_, name);
}

Status<OsError> TempFile::commit_as(const fs::path& name) {
    const HANDLE dir = reinterpret_cast<HANDLE>(dir_);
    // Unlike commit_replace, the folder must still be at the path the file was created under.
    if (auto here = still_at(dir, path_.parent_path()); !here) return here;
    // The file must still be in that folder.
    if (auto here = file_in_folder(reinterpret_cast<HANDLE>(handle_), dir); !here) return here;
    // replace is false, so an existing name fails; is_already_exists recognises both codes this
    // can give.
    if (auto r = rename_by_handle(reinterpret_cast<HANDLE>(handle_), path_.parent_path() / name, false); !r) return r;
    committed_ = true;
    return close_handle();
}

bool TempFile::is_already_exists(const OsError& e) {
    return e.code == ERROR_ALREADY_EXISTS || e.code == ERROR_FILE_EXISTS;
}

}  // namespace dedu::os
