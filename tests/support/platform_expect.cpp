#include "support/platform_expect.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/os.hpp"

namespace dedu::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports wine_get_version.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string os_failure_text(OsFailure f) {
    // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, WSAEADDRINUSE
    switch (f) {
        case OsFailure::NotFound: return os::os_error(2).message;
        case OsFailure::EmptyPath:
        // An empty path and a replaced folder share the path-not-found text.
        case OsFailure::Replaced: return os::os_error(3).message;
        case OsFailure::Exists:
        case OsFailure::FileInTheWay: return os::os_error(183).message;
        case OsFailure::AddressInUse: return os::os_error(10048).message;
    }
    // Reached only for a value outside the enumerators.
    return {};
}

// Prefixed so that it compares equal to the long-path form the OS layer reports.
fs::path canonical_path(const fs::path& p) { return fs::path(L"\\\\?\\" + fs::canonical(p).native()); }
#else
std::string os_failure_text(OsFailure f) {
    switch (f) {
        case OsFailure::NotFound:
        case OsFailure::EmptyPath:
        case OsFailure::Replaced: return "No such file or directory (os error 2)";
        case OsFailure::Exists: return "File exists (os error 17)";
        case OsFailure::FileInTheWay: return "Not a directory (os error 20)";
        case OsFailure::AddressInUse: return "Address already in use (os error 98)";
    }
    return {};
}

fs::path canonical_path(const fs::path& p) { return fs::canonical(p); }

bool under_wine() { return false; }
#endif

std::string canonical_text(const fs::path& p) { return os::path_to_text(canonical_path(p)); }

bool make_folder_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    // False when creation fails or when what was made is not a symbolic link.
    return !ec && fs::is_symlink(link, ec);
}

}  // namespace dedu::testing
