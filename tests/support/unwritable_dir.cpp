/*
 * Makes a folder refuse new files, choosing the method by effective user. Non-root users lose the
 * folder's write bits, and error_code_ becomes EACCES. Root gets the immutable attribute through
 * ioctl, and error_code_ becomes EPERM. The destructor uses error_code_ to decide which change to
 * undo.
 */
#include "support/unwritable_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace dedu::testing {

namespace {

// Reads the inode flags and changes only FS_IMMUTABLE_FL. It returns false when the folder cannot
// be opened or the file system rejects either ioctl.
bool set_immutable(const std::filesystem::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

UnwritableDir::UnwritableDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0) {
        fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        error_code_ = EACCES;
    } else if (set_immutable(dir_, true)) {
        // If setting the attribute fails, error_code_ stays 0, and the destructor then changes
        // nothing.
        error_code_ = EPERM;
    }
}

UnwritableDir::~UnwritableDir() {
    if (error_code_ == EPERM)
        set_immutable(dir_, false);
    else if (error_code_ == EACCES)
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

}  // namespace dedu::testing
