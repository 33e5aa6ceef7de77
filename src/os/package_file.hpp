#pragma once
// The downloaded package on disk and the start of the installer: the
// updater's operating-system code, one implementation per platform
// (package_file_posix.cpp, package_file_windows.cpp).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace dedu::os {

// A new file in a folder that only the user can enter, open for writing and
// reading. The installer is started from this same file, so the bytes read
// back for verification are the bytes that run.
class PackageFile {
public:
    // Creates `dir` when it is missing (POSIX: mode 0700) and a new file in it
    // that only the user can read, write and run. POSIX: a `dir` that is not a
    // folder (a symbolic link included) or belongs to another user is refused;
    // one of the user's own that others may enter is made 0700 first.
    // Errors are display texts.
    static Result<PackageFile, std::string> create_in(const std::filesystem::path& dir);

    PackageFile(PackageFile&& other) noexcept
        : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), started_(other.started_) {
        other.started_ = true;  // the moved-from object removes nothing
    }
    PackageFile& operator=(PackageFile&&) = delete;
    PackageFile(const PackageFile&) = delete;
    // Closes the file and removes it, unless the installer was started from it.
    ~PackageFile();

    const std::filesystem::path& path() const { return path_; }

    // Appends `data`.
    Status<std::string> write(std::string_view data);
    // Up to `n` bytes from `offset`, read through the open file; 0 at its end.
    Result<std::size_t, std::string> read_at(std::uint64_t offset, unsigned char* buf, std::size_t n);
    // Closes the file and starts it as the installer in its passive mode
    // (Linux: the file itself run with "--passive"; Windows: msiexec /i <file>
    // /passive), detached from this process, which does not wait for it. The
    // file stays in place.
    Status<std::string> start_passive_installer();

private:
    PackageFile(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    void close_handle();

    std::filesystem::path path_;
    std::intptr_t handle_;  // fd on POSIX, HANDLE on Windows; -1 when closed
    bool started_ = false;
};

}  // namespace dedu::os
