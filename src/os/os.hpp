#pragma once
// The operating-system layer: known folders, folder creation, metadata,
// canonical paths, error texts, path <-> UTF-8 text and the IDNA form of host
// names. One implementation per platform (posix/, windows/). Paths are joined
// with std::filesystem::path's operator/, which uses the platform separator.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace dedu::os {

// A failed OS call: the platform's error number and its text in the form
// "<description> (os error N)", e.g. "No such file or directory (os error 2)".
struct OsError {
    int code;
    std::string message;

    bool operator==(const OsError&) const = default;
};

template <class T>
using OsResult = Result<T, OsError>;

// The error value for an error number of the platform (errno on POSIX,
// GetLastError() on Windows).
OsError os_error(int code);
// The error value for the calling thread's last error.
OsError last_os_error();

enum class KnownFolder { Downloads, Pictures, Profile };

// The user's folder of that kind, or nothing when it cannot be found.
// Linux: Downloads and Pictures come from the XDG user dirs
// ($XDG_CONFIG_HOME/user-dirs.dirs, default ~/.config/user-dirs.dirs);
// Downloads is not found when not configured there, Pictures is then
// ~/Pictures, or the home folder when that is no folder; Profile is $HOME,
// else the password database. Windows: SHGetKnownFolderPath.
std::optional<std::filesystem::path> known_folder(KnownFolder which);

// The value of an environment variable as UTF-8; nothing when it is unset or
// its value is not valid Unicode.
std::optional<std::string> env_utf8(const char* name);

// Creates the folder and every missing parent. An existing folder is success,
// and so is the empty path; anything else in the way is an error.
Status<OsError> create_dir_all(const std::filesystem::path& p);

enum class FileKind { Directory, File, Other };
struct Metadata {
    FileKind kind;
};
// Metadata of what the path names, links followed.
OsResult<Metadata> metadata(const std::filesystem::path& p);
// Metadata of the path itself: a symbolic link is reported as Other.
OsResult<Metadata> symlink_metadata(const std::filesystem::path& p);

// The absolute path of an existing file or folder with all links resolved.
// Windows: the extended-length form (\\?\C:\... or \\?\UNC\server\share\...).
OsResult<std::filesystem::path> canonicalize(const std::filesystem::path& p);

// The names of our temporary files: ".dedu-tmp-" and eight letters or digits.
inline constexpr std::string_view TEMP_FILE_PREFIX = ".dedu-tmp-";
inline bool is_temp_file_name(std::string_view name) {
    if (name.size() != TEMP_FILE_PREFIX.size() + 8 || !name.starts_with(TEMP_FILE_PREFIX)) return false;
    for (const char c : name.substr(TEMP_FILE_PREFIX.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}
// A temporary file last written longer ago than this belongs to no write in
// flight: it was left by a killed process.
inline constexpr std::chrono::hours TEMP_FILE_MAX_AGE{1};

// A folder held open, so that folders and files are created, looked up,
// named and removed in that very folder whatever later happens to its path
// (moved away, a link put in its place): POSIX by descriptor and the *at
// calls; Windows by handle, each path built from the folder's final path read
// from the handle and each result checked by handle.
class OpenDir {
public:
    // The folder the path leads to, links followed.
    static OsResult<OpenDir> open(const std::filesystem::path& p);
    OpenDir(OpenDir&& other) noexcept;
    OpenDir& operator=(OpenDir&&) = delete;
    OpenDir(const OpenDir&) = delete;
    ~OpenDir();

    // The canonical path of what was opened, read from the handle when it
    // was opened (on Windows the \\?\ form).
    const std::filesystem::path& path() const { return path_; }
    // The canonical path of the folder now, read from the handle.
    OsResult<std::filesystem::path> current_path() const;
    // Ok while the folder is still at path(); ENOENT / ERROR_PATH_NOT_FOUND
    // once it is elsewhere (moved, a link or another folder in its place),
    // the OS error when nothing is there.
    Status<OsError> check_at_path() const;
    // The folder `name` (one component) in this one, made first when
    // nothing has that name (then `created` is set). A link there is
    // followed: the caller checks where the result lies by its path().
    // Something else than a folder there is EEXIST / ERROR_ALREADY_EXISTS.
    OsResult<OpenDir> open_or_create_child(const std::filesystem::path& name, bool* created = nullptr) const;
    // The canonical path of what `name` in this folder leads to, links
    // followed.
    OsResult<std::filesystem::path> canonical_of(const std::filesystem::path& name) const;
    // Whether something (a link included, not followed) has this name in the
    // folder.
    OsResult<bool> exists(const std::filesystem::path& name) const;
    // Removes the folder's temporary files of ours (regular files with such a
    // name) last modified more than max_age ago; the number removed.
    std::size_t remove_stale_temp_files(std::chrono::seconds max_age = TEMP_FILE_MAX_AGE) const;

private:
    friend class TempFile;
    OpenDir(std::filesystem::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    // Takes the handle over and reads its path; closes it on failure.
    static OsResult<OpenDir> adopt(std::intptr_t handle);
    std::filesystem::path path_;
    std::intptr_t handle_;  // fd on POSIX, HANDLE on Windows; -1 when moved from
};

// A new file in a folder, open for writing, that disappears unless committed
// under its final name. Writing a file this way never leaves a truncated
// file under that name. The file is named and removed in the folder it was
// created in, even when that folder's path has changed since.
class TempFile {
public:
    static OsResult<TempFile> create_in(const OpenDir& dir);
    // In the folder the path leads to.
    static OsResult<TempFile> create_in(const std::filesystem::path& dir);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    // The folder's path() joined with the name.
    const std::filesystem::path& path() const { return path_; }
    Status<OsError> write(std::string_view data);
    // Empties the file and starts again at its beginning.
    Status<OsError> truncate();
    // Flushes the data to the disk.
    Status<OsError> sync();
    // Closes the file and gives it `name` in its own folder, replacing what
    // has that name (a link is replaced, not followed).
    Status<OsError> commit_replace(const std::filesystem::path& name);
    // The same into another folder held open, on the same file system.
    Status<OsError> commit_replace(const OpenDir& folder, const std::filesystem::path& name);
    // Closes the file and gives it `name` in its own folder, unless something
    // exists there (then code is EEXIST / ERROR_ALREADY_EXISTS and the file
    // stays temporary, so another name can be tried). Refused, the file kept
    // temporary, when the folder is no longer at its path (as
    // OpenDir::check_at_path says).
    Status<OsError> commit_as(const std::filesystem::path& name);
    // True when the error of a commit_as means the name was taken.
    static bool is_already_exists(const OsError& e);

private:
    TempFile(std::filesystem::path path, std::intptr_t dir, std::intptr_t handle)
        : path_(std::move(path)), dir_(dir), handle_(handle) {}
    Status<OsError> close_handle();
    // commit_replace into the folder held open as `folder`.
    Status<OsError> replace_in(std::intptr_t folder, const std::filesystem::path& name);
    std::filesystem::path path_;
    std::intptr_t dir_;     // its folder, held open (fd / HANDLE); -1 when moved from
    std::intptr_t handle_;  // fd on POSIX, HANDLE on Windows; -1 when closed
    bool committed_ = false;
};

// Writes `content` to a temporary file in the folder of `target` (made with
// its parents when missing), flushes it to disk and renames it over
// `target`: a reader finds the old file or the new one, whole.
Status<OsError> write_file_replacing(const std::filesystem::path& target, std::string_view content);

// The per-user folder for application data: $XDG_DATA_HOME (absolute) or
// ~/.local/share on Linux, %APPDATA% on Windows.
std::filesystem::path user_data_dir();
// The per-user folder for configuration: $XDG_CONFIG_HOME (absolute) or
// ~/.config on Linux, %APPDATA% on Windows.
std::filesystem::path user_config_dir();

// The content of the regular file the path leads to (links followed), at
// most `max_bytes`. Whatever else stands there (a folder, a FIFO or pipe, a
// device) is refused without waiting on it (POSIX: EINVAL), and so is a
// longer file (EFBIG / ERROR_FILE_TOO_LARGE).
OsResult<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes);

// A local time and its offset east of UTC in seconds.
struct LocalTime {
    std::tm tm;
    long utc_offset_secs;
};
LocalTime local_time(std::time_t t);

// A native socket handle (an fd on POSIX, a SOCKET on Windows).
using NativeSocket = std::intptr_t;
// A TCP socket bound to the IPv4 address and port and listening: not
// inherited by child processes and non-blocking. POSIX sets SO_REUSEADDR,
// which lets a restart bind past connections in TIME-WAIT and never shares a
// port that is in use; Windows sets SO_EXCLUSIVEADDRUSE and no reuse option.
OsResult<NativeSocket> open_listener(std::array<std::uint8_t, 4> address, std::uint16_t port, int backlog);
// Keeps an accepted socket from being inherited by child processes.
void set_non_inheritable(NativeSocket s);

// Makes the C heap give freed large blocks (1 MiB and more) back to the
// system at once. glibc otherwise raises its mmap threshold after the first
// large block is freed, and every thread's arena then keeps the memory of the
// largest request bodies it handled. Windows' heap releases large blocks by
// itself.
void release_large_blocks_on_free();

// Raises the soft limit of open files to the hard limit (POSIX), so that the
// hard limit, not the usual soft one of 1024, bounds the process's
// descriptors; left as it was when that fails. Nothing on Windows, which has
// no such limit on sockets.
void raise_open_file_limit();

// Runs fn on a new thread with a stack of stack_bytes, named `name` (cut to
// what the platform keeps: 15 bytes on Linux), and waits for it to end. An
// exception from fn is rethrown here. Fails, without running fn, when the
// thread cannot be started.
Status<OsError> run_thread_with_stack(std::string_view name, std::size_t stack_bytes, std::function<void()> fn);

// A path from UTF-8 text; a text given whole becomes the path without a
// copy on POSIX.
std::filesystem::path path_from_utf8(std::string_view s);
std::filesystem::path path_from_utf8(std::string&& s);
inline std::filesystem::path path_from_utf8(const char* s) { return path_from_utf8(std::string_view(s)); }
// A path as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& p);

// A host name (UTF-8) in the ASCII form DNS is asked for, by IDNA (UTS #46):
// capitals lowered, compatibility forms mapped (full-width letters, digits and
// full stops too), each label with other than ASCII in its Punycode form
// "xn--...". Nothing when IDNA refuses the name: invalid UTF-8, a control
// character, a character IDNA disallows or Unicode has not assigned, a label
// over 63 or a name over 255 bytes. POSIX: libidn2, non-transitional, which
// also refuses a label that begins or ends with "-"; Windows: IdnToAscii,
// which maps the deviation characters as IDNA2003 did ("faß.de" ->
// "fass.de", not "xn--fa-hia.de") and refuses an empty label
// (windows/idna_windows.cpp says where else the two differ).
std::optional<std::string> host_to_ascii(std::string_view host);

// ------------------------------------------------------------ desktop support

// The arguments of this process as UTF-8 (argv[0] first). Linux:
// /proc/self/cmdline; Windows: GetCommandLineW.
std::vector<std::string> process_args();

// The running program file.
OsResult<std::filesystem::path> current_exe();

// The per-user entry that starts `program` (no arguments) at login. Linux:
// $XDG_CONFIG_HOME/autostart/<id>.desktop (default ~/.config/autostart),
// written atomically, Exec quoted by the desktop-entry rules, an entry with
// Hidden=true counted as disabled; Windows: the value <name> of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding the quoted
// program path.
struct LoginEntry {
    std::string id;    // file name without ".desktop"
    std::string name;  // shown to the user; the Run value's name
    std::filesystem::path program;
};
OsResult<bool> login_entry_enabled(const LoginEntry& entry);
Status<OsError> enable_login_entry(const LoginEntry& entry);
Status<OsError> disable_login_entry(const LoginEntry& entry);

// Registers `entry.program` as the user's handler of URLs of `scheme`, so that
// opening such a URL starts it with the URL as its argument. Linux: the
// desktop entry $XDG_DATA_HOME/applications/<id>-url-handler.desktop with
// MimeType=x-scheme-handler/<scheme>, made the default in
// $XDG_CONFIG_HOME/mimeapps.list; Windows: HKCU\Software\Classes\<scheme>
// ("URL Protocol", shell\open\command "<program>" "%1").
Status<OsError> register_url_scheme(std::string_view scheme, const LoginEntry& entry);

// Writes `message` and a line break to the error stream and ends the process
// at once, without clean-up: abort() on POSIX, __fastfail on Windows.
[[noreturn]] void fatal_stop(std::string_view message);

// Single-instance support (POSIX). A folder for the user's sockets:
// $XDG_RUNTIME_DIR/<name> when the runtime folder is set and usable, else
// <temp>/<name>-<uid>; created 0700, and refused unless it is a real folder
// owned by the user with no access for others.
OsResult<std::filesystem::path> private_runtime_dir(std::string_view name);
// Takes an exclusive lock on the file (created 0600), without waiting: the
// lock's descriptor, -1 when another process holds it. The lock ends with the
// process.
OsResult<std::intptr_t> try_lock_file(const std::filesystem::path& file);
// Whether the peer of a connected local socket runs as the same user.
bool local_peer_is_same_user(NativeSocket s);

}  // namespace dedu::os
