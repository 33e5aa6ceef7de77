/*
 * Creates a private, executable update package and later runs it as a detached installer.
 * create_in makes sure the target folder exists, belongs to the effective user and has no group or
 * other permission bits. It then creates a randomly named file inside that folder through the
 * folder's descriptor, using O_EXCL and O_NOFOLLOW. write and read_at work on the kept descriptor;
 * start_passive_installer closes it and spawns the file with --passive. The destructor deletes the
 * file unless that spawn succeeded.
 */
#include "os/package_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "base/format.hpp"
#include "os/os.hpp"

extern char** environ;

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// How many random names create_in tries before it gives up with an EEXIST error.
constexpr int NAME_TRIES = 16;

std::string last_error() { return os::last_os_error().message; }

// Two 32-bit draws are printed as 16 hex digits after the 12-character prefix, so the 32-byte
// buffer holds all 28 characters and the NUL. For example, draws 0x1a and 0xff give
// dedu-update-0000001a000000ff.
std::string random_name() {
    std::random_device rd;
    char buf[32];
    std::snprintf(buf, sizeof buf, "dedu-update-%08x%08x", rd(), rd());
    return buf;
}

// Owns one descriptor and closes it on scope exit unless release handed it away; copying is
// deleted, so the descriptor is closed at most once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Result<PackageFile, std::string> PackageFile::create_in(const fs::path& dir) {
    // Only the parents are created recursively; the folder itself is made by mkdir, so a new one
    // gets 0700 and an existing one is accepted and checked below.
    if (auto made = os::create_dir_all(dir.parent_path()); !made) return unexpected(made.error().message);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(last_error());
    const std::string not_private = text::fill("{} 不是当前用户专用的文件夹", os::path_to_text(dir));
    // O_NOFOLLOW makes a symlink at dir fail with ELOOP, and O_DIRECTORY makes a non-folder fail
    // with ENOTDIR; both are reported as "not private" rather than as a raw error.
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) return unexpected(errno == ELOOP || errno == ENOTDIR ? not_private : last_error());
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return unexpected(last_error());
    // A folder owned by another user is refused even if it is writable; its mode is never touched
    // in that case.
    if (st.st_uid != ::geteuid()) return unexpected(not_private);
    // Any group or other bit, e.g. mode 0755, triggers a reset to 0700; a folder already at 0700
    // is left as it is.
    if ((st.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) return unexpected(last_error());

    for (int i = 0; i < NAME_TRIES; ++i) {
        const std::string name = random_name();
        // The file is created relative to the checked folder descriptor, not by path; O_EXCL makes
        // an existing name fail with EEXIST, so the loop draws a fresh name.
        Fd file(::openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (file.get() < 0) {
            if (errno == EEXIST) continue;
            return unexpected(last_error());
        }
        // The mode given to openat passes through the umask.
        if (::fchmod(file.get(), 0700) != 0) {
            // The message is taken before unlinkat, which may overwrite errno.
            std::string err = last_error();
            ::unlinkat(folder.get(), name.c_str(), 0);
            return unexpected(std::move(err));
        }
        // release hands the descriptor to PackageFile, so the local Fd does not close it.
        return PackageFile(dir / name, file.release());
    }
    // Reached only when all NAME_TRIES names already existed.
    return unexpected(os::os_error(EEXIST).message);
}

PackageFile::~PackageFile() {
    close_handle();
    if (!started_) ::unlink(path_.c_str());
}

void PackageFile::close_handle() {
    if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

Status<std::string> PackageFile::write(std::string_view data) {
    while (!data.empty()) {
        // A short write leaves the rest of data for the next pass; EINTR retries the same bytes.
        const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Result<std::size_t, std::string> PackageFile::read_at(std::uint64_t offset, unsigned char* buf, std::size_t n) {
    for (;;) {
        // pread does not move the file offset, so reads do not disturb where write continues. A
        // count below n, or 0 at end of file, is returned as it is.
        const ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return unexpected(last_error());
    }
}

Status<std::string> PackageFile::start_passive_installer() {
    // A file still open for writing cannot be run (ETXTBSY).
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    // handle_ is already -1 here, so the destructor never closes the descriptor again, even when
    // this close fails.
    if (::close(fd) != 0) return unexpected(last_error());

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // Its own session, default signal handling, nothing blocked, no input.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // SETSID detaches the child from this session; SETSIGMASK with an empty set unblocks every
    // signal; SETSIGDEF resets every signal that can be caught to its default action.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Descriptor 0 in the child is reopened on /dev/null; other descriptors follow their own
    // close-on-exec flags.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    std::string program = path_.string();
    std::string passive = "--passive";
    char* argv[] = {program.data(), passive.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself rather than setting errno, hence os_error(rc)
    // below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return unexpected(os::os_error(rc).message);
    // Set only after a successful spawn, so a failed start still leaves the destructor to delete
    // the file.
    started_ = true;
    return Ok{};
}

}  // namespace dedu::os
