// POSIX implementation of the OS layer (Linux: XDG user dirs, realpath).
#include "os/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "base/format.hpp"
#include "base/text.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these pick the text from either.
[[maybe_unused]] const char* strerror_text(char* gnu_result, const char*) { return gnu_result; }
// The overload is picked by the type that strerror_r returns. A non-zero XSI result gives nullptr,
// and os_error then falls back to "Unknown error N".
[[maybe_unused]] const char* strerror_text(int xsi_rc, const char* buf) { return xsi_rc == 0 ? buf : nullptr; }

// An unset variable and an empty one are treated alike.
std::optional<std::string> non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<fs::path> home_folder() {
    if (auto h = non_empty_env("HOME")) return fs::path(*h);
    // Without HOME, the home folder comes from the password database. The buffer starts at
    // sysconf's hint, or 16384 bytes when there is none, and doubles on each ERANGE.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
}

// The value of `key` in a user-dirs.dirs text: lines of the form
// KEY="$HOME/sub" or KEY="/abs/path", backslash escaping the next character.
// The last valid line for the key wins; other values are ignored.
std::optional<fs::path> parse_user_dir(const std::string& content, std::string_view key,
                                       const std::optional<fs::path>& home) {
    std::optional<fs::path> result;
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        std::string_view p(line);
        auto skip_blanks = [&p] {
            while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        };
        skip_blanks();
        // The key must be followed, after blanks, by '=', so a longer key that merely starts with
        // `key` is skipped.
        if (!p.starts_with(key)) continue;
        p.remove_prefix(key.size());
        skip_blanks();
        if (!p.starts_with('=')) continue;
        p.remove_prefix(1);
        skip_blanks();
        if (!p.starts_with('"')) continue;
        p.remove_prefix(1);

        std::string value;
        if (p.starts_with("$HOME")) {
            p.remove_prefix(5);
            if (!home || !(p.starts_with('/') || p.starts_with('"'))) continue;
            value = home->native();
        } else if (!p.starts_with('/')) {
            continue;  // only absolute or $HOME-relative values are meaningful
        }
        while (!p.empty() && p.front() != '"') {
            if (p.front() == '\\' && p.size() > 1) p.remove_prefix(1);
            value += p.front();
            p.remove_prefix(1);
        }
        result = fs::path(value);
    }
    return result;
}

std::optional<fs::path> xdg_user_dir(std::string_view key) {
    // The config folder is chosen the same way as in user_config_dir(). Here, though, having no
    // usable folder gives nothing instead of a path relative to ".".
    const auto home = home_folder();
    fs::path config;
    if (auto c = non_empty_env("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute())
        config = *c;
    else if (home)
        config = *home / ".config";
    else
        return std::nullopt;
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_user_dir(ss.str(), key, home);
}

// Passing stat follows symbolic links, while passing lstat reports a link itself as
// FileKind::Other.
OsResult<Metadata> metadata_with(int (*stat_fn)(const char*, struct stat*), const fs::path& p) {
    struct stat st {};
    if (stat_fn(p.c_str(), &st) != 0) return unexpected(last_os_error());
    if (S_ISDIR(st.st_mode)) return Metadata{FileKind::Directory};
    if (S_ISREG(st.st_mode)) return Metadata{FileKind::File};
    return Metadata{FileKind::Other};
}

bool is_dir(const fs::path& p) {
    auto m = metadata(p);
    // Any error, including a missing path, counts as "not a directory".
    return m && m->kind == FileKind::Directory;
}

}  // namespace

// The message holds both the description and the number: for code 2 on glibc, "No such file or
// directory (os error 2)".
OsError os_error(int code) {
    char buf[256] = {};
    const char* desc = strerror_text(strerror_r(code, buf, sizeof buf), buf);
    const std::string description = desc ? std::string(desc) : text::fill("Unknown error {}", code);
    return {code, text::fill("{} (os error {})", description, code)};
}

OsError last_os_error() { return os_error(errno); }

std::optional<fs::path> known_folder(KnownFolder which) {
    switch (which) {
        // The Downloads folder has no fallback, whereas Pictures falls back to ~/Pictures and then
        // to the home folder.
        case KnownFolder::Downloads: return xdg_user_dir("XDG_DOWNLOAD_DIR");
        case KnownFolder::Pictures: {
            if (auto named = xdg_user_dir("XDG_PICTURES_DIR")) return named;
            // The XDG default, else the home folder.
            const auto home = home_folder();
            if (home && is_dir(*home / "Pictures")) return *home / "Pictures";
            return home;
        }
        case KnownFolder::Profile: return home_folder();
    }
    return std::nullopt;
}

std::optional<std::string> env_utf8(const char* name) {
    const char* v = std::getenv(name);
    // Invalid UTF-8 is refused rather than repaired. A set but empty variable gives "".
    if (!v || text::utf8_error(v)) return std::nullopt;
    return std::string(v);
}

// Trace for "/a/b/c" where only "/a" exists: mkdir fails with ENOENT, the call recurses for
// "/a/b", which is created, and then "c" is made. Folders are made with 0777 less the umask.
Status<OsError> create_dir_all(const fs::path& p) {
    if (p.empty()) return Ok{};
    if (mkdir(p.c_str(), 0777) == 0) return Ok{};
    const int first = errno;
    if (first != ENOENT) {
        // For other errors such as EEXIST, an existing directory counts as success. Anything else
        // at the path is an error.
        if (is_dir(p)) return Ok{};
        return unexpected(os_error(first));
    }
    // A parent is missing: create the parents, then try again.
    const fs::path parent = p.parent_path();
    // At "/" the parent is the path itself, so recursion stops there. A relative single name has
    // an empty parent, which returns Ok.
    if (parent == p) return unexpected(os_error(first));
    if (auto r = create_dir_all(parent); !r) return r;
    if (mkdir(p.c_str(), 0777) == 0) return Ok{};
    const int again = errno;
    if (is_dir(p)) return Ok{};  // made by someone else meanwhile
    return unexpected(os_error(again));
}

OsResult<Metadata> metadata(const fs::path& p) { return metadata_with(::stat, p); }

OsResult<Metadata> symlink_metadata(const fs::path& p) { return metadata_with(::lstat, p); }

OsResult<fs::path> canonicalize(const fs::path& p) {
    // With a null buffer, realpath() allocates the result with malloc, so it is released with
    // free() after copying.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return unexpected(last_os_error());
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// On POSIX a path is a byte string, so the bytes are taken as they are.
fs::path path_from_utf8(std::string_view s) { return fs::path(std::string(s)); }

fs::path path_from_utf8(std::string&& s) { return fs::path(std::move(s)); }

// Path bytes that are not valid UTF-8 go through text::to_valid_utf8 before being shown.
std::string path_to_text(const fs::path& p) { return text::to_valid_utf8(p.native()); }

fs::path user_data_dir() {
    // Relative XDG values are ignored. Without a home folder the result is the relative
    // "./.local/share".
    if (auto xdg = non_empty_env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    return home_folder().value_or(fs::path(".")) / ".local" / "share";
}

fs::path user_config_dir() {
    if (auto xdg = non_empty_env("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
    return home_folder().value_or(fs::path(".")) / ".config";
}

OsResult<std::string> read_regular_file(const fs::path& p, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO does not wait for a writer; reads of a
    // regular file are not affected by it.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return unexpected(last_os_error());
    auto fail = [fd](int code) {
        ::close(fd);
        return OsResult<std::string>(unexpected(os_error(code)));
    };
    struct stat st {};
    // fstat on the descriptor already open checks the very file that will be read. Devices, FIFOs
    // and directories give EINVAL, and a file above `max_bytes` gives EFBIG before anything is
    // read.
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail(EFBIG);
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return fail(EFBIG);  // it grew meanwhile
    }
    ::close(fd);
    return out;
}

LocalTime local_time(std::time_t t) {
    LocalTime lt{};
    localtime_r(&t, &lt.tm);
    // tm_gmtoff holds seconds east of UTC: 3600 for UTC+1, and negative west of Greenwich.
    lt.utc_offset_secs = lt.tm.tm_gmtoff;
    return lt;
}

// `address` holds the four bytes in network order, for example {127, 0, 0, 1}, and is copied as it
// is. Only the port needs htons().
OsResult<NativeSocket> open_listener(std::array<std::uint8_t, 4> address, std::uint16_t port, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return unexpected(last_os_error());
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    std::memcpy(&addr.sin_addr, address.data(), 4);
    // SO_REUSEADDR lets the port be bound again while earlier connections linger in TIME_WAIT. Any
    // failing step closes the socket before the error is returned.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        const OsError e = last_os_error();
        ::close(fd);
        return unexpected(e);
    }
    return NativeSocket{fd};
}

// The result of fcntl() is ignored, so a bad descriptor goes unnoticed.
void set_non_inheritable(NativeSocket s) { ::fcntl(static_cast<int>(s), F_SETFD, FD_CLOEXEC); }

void release_large_blocks_on_free() {
#ifdef __GLIBC__
    // A fixed threshold also turns the adaptive one off.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void raise_open_file_limit() {
    rlimit limit{};
    // The soft limit is raised to the hard limit. Failures to read or set the limit are ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace dedu::os

namespace dedu::os {

namespace {

// A descriptor for the *at calls: O_PATH needs no right to list the folder,
// so a folder that may only be written into is held like any other.
OsResult<int> open_dir_fd(int at, const fs::path& p) {
    // `at` may be AT_FDCWD, in which case a relative `p` is resolved from the working directory.
    const int fd = ::openat(at, p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return unexpected(last_os_error());
    return fd;
}

// The path of what a descriptor is open on, as the kernel keeps it.
OsResult<fs::path> path_of_fd(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(256, '\0');
    for (;;) {
        // readlink() truncates silently and adds no NUL. A result that fills the buffer may
        // therefore be cut short, so the buffer doubles (256, 512, ...) until the text fits with
        // room to spare.
        const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return unexpected(last_os_error());
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // Removed, it is nowhere (the text then ends in " (deleted)").
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(last_os_error());
    // A link count of 0 means the folder was removed. Text that does not start with '/' does not
    // name a place in the file system.
    if (st.st_nlink == 0 || !buf.starts_with('/')) return unexpected(os_error(ENOENT));
    return fs::path(std::move(buf));
}

// Ok while the folder open as `fd` is at `path`.
Status<OsError> still_at(int fd, const fs::path& path) {
    auto now = path_of_fd(fd);
    if (!now) return unexpected(now.error());
    // A folder renamed or moved since it was opened reports ENOENT, just as a removed one does.
    if (*now != path) return unexpected(os_error(ENOENT));
    return Ok{};
}

}  // namespace

// `handle` becomes owned by the result and is closed on failure. The recorded path is where the
// kernel says the descriptor is open, with symbolic links resolved.
OsResult<OpenDir> OpenDir::adopt(std::intptr_t handle) {
    const int fd = static_cast<int>(handle);
    auto where = path_of_fd(fd);
    if (!where) {
        ::close(fd);
        return unexpected(where.error());
    }
    return OpenDir(std::move(*where), fd);
}

OsResult<OpenDir> OpenDir::open(const fs::path& p) {
    auto fd = open_dir_fd(AT_FDCWD, p);
    if (!fd) return unexpected(fd.error());
    return adopt(*fd);
}

OsResult<OpenDir> OpenDir::open_or_create_child(const fs::path& name, bool* created) const {
    const int dir = static_cast<int>(handle_);
    // If the name already exists, it is opened instead. An existing entry that is not a directory
    // is reported as EEXIST rather than ENOTDIR. `created` is set only on success.
    const bool made = ::mkdirat(dir, name.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) return unexpected(last_os_error());
    auto fd = open_dir_fd(dir, name);
    if (!fd) return unexpected(!made && fd.error().code == ENOTDIR ? os_error(EEXIST) : fd.error());
    if (created) *created = made;
    return adopt(*fd);
}

// The moved-from handle becomes -1, so its destructor closes nothing.
OpenDir::OpenDir(OpenDir&& o) noexcept : path_(std::move(o.path_)), handle_(o.handle_) { o.handle_ = -1; }

OpenDir::~OpenDir() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// The current path is asked of the kernel, so it can differ from path_ after a rename.
OsResult<fs::path> OpenDir::current_path() const { return path_of_fd(static_cast<int>(handle_)); }

Status<OsError> OpenDir::check_at_path() const { return still_at(static_cast<int>(handle_), path_); }

OsResult<fs::path> OpenDir::canonical_of(const fs::path& name) const {
    // O_PATH needs no read right on the target. Without O_NOFOLLOW, a final symbolic link is
    // followed, so the resolved target's path is returned.
    const int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return unexpected(last_os_error());
    auto where = path_of_fd(fd);
    ::close(fd);
    return where;
}

OsResult<bool> OpenDir::exists(const fs::path& name) const {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a dangling symbolic link count as existing.
    if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return unexpected(last_os_error());
}

std::size_t OpenDir::remove_stale_temp_files(std::chrono::seconds max_age) const {
    const int fd = static_cast<int>(handle_);
    // A descriptor of its own for the listing: fdopendir takes it over.
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return 0;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return 0;
    }
    // For max_age = 3600 s, only files last modified more than an hour ago are removed. Failures
    // to open the listing, to stat an entry or to unlink a file are skipped, and only successful
    // removals are counted.
    const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
    std::size_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
        if (!is_temp_file_name(e->d_name)) continue;
        struct stat st {};
        // Only regular files qualify, so symbolic links and folders with a matching name stay.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (st.st_mtime >= cutoff) continue;
        if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

OsResult<TempFile> TempFile::create_in(const fs::path& dir) {
    auto d = OpenDir::open(dir);
    if (!d) return unexpected(d.error());
    return create_in(*d);
}

OsResult<TempFile> TempFile::create_in(const OpenDir& dir) {
    // The file keeps its mode when renamed into place, so it is created like
    // any new file (0666 less the umask, default ACLs applied) rather than
    // with mkstemp's private 0600.
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The generator is seeded once per thread. Each name is TEMP_FILE_PREFIX plus 8 characters
    // from the 62-letter alphabet.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const int dir_fd = static_cast<int>(dir.handle_);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(TEMP_FILE_PREFIX);
        for (int i = 0; i < 8; ++i) name += alphabet[rng() % (sizeof alphabet - 1)];
        // O_EXCL makes the open fail on any existing name, so the file is always new. EEXIST tries
        // another name, up to 100 times, and any other error ends the attempt at once.
        const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return unexpected(last_os_error());
            continue;
        }
        // The TempFile keeps its own copy of the folder descriptor, so it stays valid after `dir`
        // is destroyed.
        const int own_dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
        if (own_dir < 0) {
            const OsError e = last_os_error();
            ::close(fd);
            ::unlinkat(dir_fd, name.c_str(), 0);
            return unexpected(e);
        }
        return TempFile(dir.path() / name, own_dir, fd);
    }
    return unexpected(os_error(EEXIST));
}

// The moved-from object gets committed_ = true and no folder, so its destructor neither unlinks
// nor closes.
TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), dir_(o.dir_), handle_(o.handle_), committed_(o.committed_) {
    o.dir_ = -1;
    o.handle_ = -1;
    o.committed_ = true;
}

TempFile::~TempFile() {
    (void)close_handle();
    if (dir_ < 0) return;
    // The file is removed by name relative to the folder descriptor, which also works after the
    // folder has been renamed.
    if (!committed_) ::unlinkat(static_cast<int>(dir_), path_.filename().c_str(), 0);
    ::close(static_cast<int>(dir_));
}

Status<OsError> TempFile::close_handle() {
    if (handle_ < 0) return Ok{};
    const int fd = static_cast<int>(handle_);
    // The handle is cleared before close(), so a failed close is not attempted again by the
    // destructor.
    handle_ = -1;
    if (::close(fd) != 0) return unexpected(last_os_error());
    return Ok{};
}

Status<OsError> TempFile::write(std::string_view data) {
    const int fd = static_cast<int>(handle_);
    // write() may accept fewer bytes than asked, so the loop continues from where it stopped.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unexpected(last_os_error());
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok{};
}

Status<OsError> TempFile::truncate() {
    const int fd = static_cast<int>(handle_);
    // The descriptor is also rewound to offset 0, so the next write starts the file afresh.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return unexpected(last_os_error());
    return Ok{};
}

Status<OsError> TempFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return unexpected(last_os_error());
    return Ok{};
}

// The file is closed before the rename. renameat() replaces an existing `name` in one step. On
// failure committed_ stays false, so the destructor removes the file.
Status<OsError> TempFile::replace_in(std::intptr_t folder, const fs::path& name) {
    if (auto c = close_handle(); !c) return c;
    if (::renameat(static_cast<int>(dir_), path_.filename().c_str(), static_cast<int>(folder), name.c_str()) != 0)
        return unexpected(last_os_error());
    committed_ = true;
    return Ok{};
}

Status<OsError> TempFile::commit_replace(const fs::path& name) { return replace_in(dir_, name); }

Status<OsError> TempFile::commit_replace(const OpenDir& folder, const fs::path& name) {
    return replace_in(folder.handle_, name);
}

Status<OsError> TempFile::commit_as(const fs::path& name) {
    const int dir = static_cast<int>(dir_);
    // The rename is refused with ENOENT when the folder has moved since the file was created.
    if (auto here = still_at(dir, path_.parent_path()); !here) return here;
    if (auto c = close_handle(); !c) return c;
    const fs::path from = path_.filename();
    // RENAME_NOREPLACE makes the rename fail with EEXIST when `name` exists, which
    // is_already_exists() recognises.
    if (::renameat2(dir, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return unexpected(last_os_error());
        // File systems without RENAME_NOREPLACE: a hard link fails when the
        // name exists.
        if (::linkat(dir, from.c_str(), dir, name.c_str(), 0) != 0) return unexpected(last_os_error());
        ::unlinkat(dir, from.c_str(), 0);
    }
    committed_ = true;
    return Ok{};
}

bool TempFile::is_already_exists(const OsError& e) { return e.code == EEXIST; }

// The name is cut to 15 bytes because Linux thread names hold 16 bytes including the NUL. `job`
// lives on the caller's stack, which works because the caller joins before returning. A failure to
// set the stack size is returned as an error without starting a thread.
Status<OsError> run_thread_with_stack(std::string_view name, std::size_t stack_bytes, std::function<void()> fn) {
    struct Job {
        std::string name;
        std::function<void()> fn;
        std::exception_ptr error;
    } job{std::string(name.substr(0, 15)), std::move(fn), nullptr};
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) return unexpected(os_error(rc));
    int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    if (rc == 0) {
        rc = ::pthread_create(
            &thread, &attr,
            [](void* p) -> void* {
                auto& j = *static_cast<Job*>(p);
                ::pthread_setname_np(::pthread_self(), j.name.c_str());
                try {
                    j.fn();
                } catch (...) {
                    j.error = std::current_exception();
                }
                return nullptr;
            },
            &job);
    }
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return unexpected(os_error(rc));
    ::pthread_join(thread, nullptr);
    // An exception thrown by `fn` on the thread is thrown again in the caller after the join.
    if (job.error) std::rethrow_exception(job.error);
    return Ok{};
}

}  // namespace dedu::os
