// POSIX side of the desktop support: process arguments, the XDG autostart
// entry, the URL scheme handler entry, the fatal stop and the pieces of the
// single-instance guard.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "os/os.hpp"

namespace dedu::os {

namespace fs = std::filesystem;

namespace {

// A string value of a desktop entry: backslash, line breaks and tabs escaped.
std::string escape_value(std::string_view s) {
    // Each input character adds one or two characters to the output: for example "a<TAB>b" becomes
    // "a\tb". Carriage returns are escaped too, and every other byte, non-ASCII included, passes
    // through unchanged.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// One argument of an Exec key. It is quoted only when it holds a reserved
// character (or '=' or a control character), with '"', '`', '$' and '\'
// escaped inside the quotes: xdg-open's generic path takes the first word of
// Exec as it stands, quotes included. '%' is doubled either way, and the
// string-value escaping comes on top (a literal backslash ends up as four).
std::string exec_argument(std::string_view arg) {
    // Quoting is decided once for the whole argument. For example, "/opt/my app/run" holds a
    // space, so it becomes "\"/opt/my app/run\"". An empty argument becomes a pair of quotes, so
    // the Exec word does not vanish.
    constexpr std::string_view reserved = " \"'\\><~|&;$*?#()`=";
    const bool needs_quotes =
        arg.empty() || std::any_of(arg.begin(), arg.end(), [&](char c) {
            return reserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
    std::string out = needs_quotes ? "\"" : "";
    for (char c : arg) {
        // The escapes are added only inside quotes. Outside quotes none of these characters can
        // occur, because each one would have forced quoting. For example, "a\b" becomes "\"a\\b\""
        // here, and escape_value then doubles both backslashes.
        if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        // '%' starts a field code in Exec, so it is doubled whether or not the argument is quoted.
        // For example, "100%" becomes "100%%".
        if (c == '%') out += '%';
        out += c;
    }
    if (needs_quotes) out += '"';
    return escape_value(out);
}

// The whole file, or nothing when it does not exist.
OsResult<std::optional<std::string>> read_if_exists(const fs::path& file) {
    // A missing file gives an empty optional. An existing empty file gives an optional holding "",
    // and callers tell these two cases apart.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return unexpected(last_os_error());
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried instead of being reported.
            if (errno == EINTR) continue;
            // The error is captured before close() so that close cannot overwrite errno.
            const OsError e = last_os_error();
            ::close(fd);
            return unexpected(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

// A trailing '\r' is also dropped, so lines from a file with CRLF endings compare equal to LF
// ones. Only spaces and tabs are removed at the front.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The value of `key` in the [Desktop Entry] group.
std::optional<std::string> entry_value(const std::string& content, std::string_view key) {
    // The loop does not stop at the first match, so the last assignment of `key` in the group
    // wins. Any other group header turns matching off again, and lines starting with '#' are
    // skipped. For example, "Hidden = true" gives "true", since both the key and the value are
    // trimmed.
    std::istringstream lines(content);
    std::string line;
    bool in_group = false;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        std::string_view l = trim_blanks(line);
        if (l.starts_with('[')) {
            in_group = l == "[Desktop Entry]";
            continue;
        }
        if (!in_group || l.starts_with('#')) continue;
        const auto eq = l.find('=');
        if (eq == std::string_view::npos || trim_blanks(l.substr(0, eq)) != key) continue;
        found = std::string(trim_blanks(l.substr(eq + 1)));
    }
    return found;
}

// The entry lives at <config dir>/autostart/<id>.desktop. Enabling, disabling and querying all use
// this path.
fs::path autostart_file(const LoginEntry& entry) { return user_config_dir() / "autostart" / (entry.id + ".desktop"); }

// Sets key=value in group [group] of an XDG .list/.ini text, keeping the rest.
std::string set_ini_value(const std::string& content, std::string_view group, std::string_view key,
                          std::string_view value) {
    // The first assignment to `key` in the group is replaced in place, and later ones, even in a
    // repeated group, are dropped by the `continue`. If the group ends without the key, the
    // assignment is inserted just before the next header. If the file has no such group, the
    // header and the assignment are appended at the end. For an empty input the result is
    // "[group]\nkey=value\n".
    std::istringstream lines(content);
    std::string line, out;
    const std::string header = "[" + std::string(group) + "]";
    const std::string assignment = std::string(key) + "=" + std::string(value) + "\n";
    bool in_group = false, saw_group = false, done = false;
    while (std::getline(lines, line)) {
        std::string_view l = trim_blanks(line);
        if (l.starts_with('[')) {
            if (in_group && !done) {
                out += assignment;
                done = true;
            }
            in_group = l == header;
            saw_group = saw_group || in_group;
        } else if (in_group) {
            const auto eq = l.find('=');
            if (eq != std::string_view::npos && trim_blanks(l.substr(0, eq)) == key) {
                if (!done) out += assignment;
                done = true;
                continue;
            }
        }
        // The line is copied untrimmed. A last line without a newline gets one.
        out += line + "\n";
    }
    if (!done) {
        if (!saw_group) out += header + "\n";
        out += assignment;
    }
    return out;
}

}  // namespace

// /proc/self/cmdline ends each argument with a NUL, so splitting on '\0' yields no trailing empty
// element. If the file cannot be opened, the result is an empty vector.
std::vector<std::string> process_args() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

OsResult<fs::path> current_exe() {
    std::error_code ec;
    // The /proc/self/exe link resolves to the running program's file.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return unexpected(os_error(ec.value()));
    return p;
}

// A missing autostart file means disabled, and an existing one means enabled unless Hidden is
// exactly "true". A read error is passed on rather than treated as disabled.
OsResult<bool> login_entry_enabled(const LoginEntry& entry) {
    auto content = read_if_exists(autostart_file(entry));
    if (!content) return unexpected(content.error());
    if (!*content) return false;
    const auto hidden = entry_value(**content, "Hidden");
    return !(hidden && *hidden == "true");
}

// The whole entry is rewritten each time. The program path is written as a single Exec argument,
// so spaces in it survive.
Status<OsError> enable_login_entry(const LoginEntry& entry) {
    // clang-format off
    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.0\n"
                                "Name=" + escape_value(entry.name) + "\n"
                                "Exec=" + exec_argument(entry.program.native()) + "\n"
                                "Terminal=false\n"
                                "StartupNotify=false\n";
    // clang-format on
    return write_file_replacing(autostart_file(entry), content);
}

Status<OsError> disable_login_entry(const LoginEntry& entry) {
    // A missing file counts as already disabled, so calling this twice succeeds.
    if (::unlink(autostart_file(entry).c_str()) != 0 && errno != ENOENT) return unexpected(last_os_error());
    return Ok{};
}

// This writes a hidden handler entry in <data dir>/applications and names it as the default for
// x-scheme-handler/<scheme> in mimeapps.list. The " %u" after the program path asks the launcher
// to pass the URL as one argument.
Status<OsError> register_url_scheme(std::string_view scheme, const LoginEntry& entry) {
    const std::string file_name = entry.id + "-url-handler.desktop";
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    // clang-format off
    const std::string content = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.0\n"
                                "Name=" + escape_value(entry.name) + "\n"
                                "Exec=" + exec_argument(entry.program.native()) + " %u\n"
                                "MimeType=" + mime + ";\n"
                                "NoDisplay=true\n"
                                "Terminal=false\n";
    // clang-format on
    const fs::path desktop = user_data_dir() / "applications" / file_name;
    auto old = read_if_exists(desktop);
    // The entry is rewritten only when its text differs. If reading it failed, it is written
    // anyway.
    if (!old || *old != content)
        if (auto w = write_file_replacing(desktop, content); !w) return w;

    const fs::path list = user_config_dir() / "mimeapps.list";
    auto current = read_if_exists(list);
    if (!current) return unexpected(current.error());
    // A missing mimeapps.list is treated as empty, so set_ini_value creates the group and the
    // line.
    const std::string before = current->value_or("");
    const std::string after = set_ini_value(before, "Default Applications", mime, file_name);
    // An unchanged list is not rewritten.
    if (after == before) return Ok{};
    return write_file_replacing(list, after);
}

void fatal_stop(std::string_view message) {
    // The message goes straight to stderr and is flushed before abort(), because abort() does not
    // flush stdio buffers.
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

OsResult<fs::path> private_runtime_dir(std::string_view name) {
    fs::path dir;
    // XDG_RUNTIME_DIR is used only when it is absolute and the process may write into it and enter
    // it. Otherwise the folder goes under TMPDIR or /tmp with the user id appended: for name "app"
    // and uid 1000, "/tmp/app-1000".
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && ::access(x, W_OK | X_OK) == 0) {
        dir = fs::path(x) / std::string(name);
    } else {
        const char* t = std::getenv("TMPDIR");
        dir = fs::path(t && *t == '/' ? t : "/tmp") / (std::string(name) + "-" + std::to_string(::getuid()));
    }
    // An existing folder is accepted here and vetted by the checks below. mode 0700 can only be
    // narrowed by the umask.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(last_os_error());
    struct stat st {};
    // lstat() rather than stat(), so a symbolic link at the path is seen as a link and refused.
    if (::lstat(dir.c_str(), &st) != 0) return unexpected(last_os_error());
    // Someone else's folder, a link, or one that others may enter is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return unexpected(os_error(EACCES));
    return dir;
}

OsResult<std::intptr_t> try_lock_file(const fs::path& file) {
    // O_NOFOLLOW makes the open fail when the final name is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(last_os_error());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        // -1 means another open file holds the lock. A real failure is returned as an error
        // instead. The lock lasts as long as the returned descriptor stays open.
        if (e == EWOULDBLOCK) return std::intptr_t{-1};
        return unexpected(os_error(e));
    }
    return std::intptr_t{fd};
}

bool local_peer_is_same_user(NativeSocket s) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED reports the credentials of the process at the other end of a local socket. A
    // failed call or a short result counts as a different user.
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == ::getuid();
}

}  // namespace dedu::os
