/*
 * Runs a server program as a child process with given arguments and environment, learns its port
 * from the "port N" line it prints, and ends it by SIGTERM or SIGKILL; also reads a process's
 * memory figures and open descriptors from /proc. The constructor forks, execs and blocks until
 * that line arrives or 20 s pass. Both stop and kill_now reap the child through wait_for_end,
 * which sets pid_ to -1, so the destructor only stops a process still running. Standard error goes
 * to a file that error_output reads back.
 */
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace dedu::testing {

namespace fs = std::filesystem;

ServerProcess::ServerProcess(const fs::path& program, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env, fs::path stderr_file)
    : stderr_file_(std::move(stderr_file)) {
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    // Drops each inherited variable named in env, so the given value replaces it rather than
    // sitting beside it: env {"A","1"} drops "A=0" and appends "A=1".
    for (char** e = environ; *e; ++e) {
        const std::string_view kv(*e);
        bool replaced = false;
        for (const auto& [k, v] : env) replaced = replaced || kv.starts_with(k + "=");
        if (!replaced) env_s.emplace_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    // The pointers point into argv_s and env_s, which must stay untouched until execve; building
    // them before fork leaves the child only dup2, execve and _exit to call.
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    int out[2];
    // With O_CLOEXEC neither descriptor leaks into other children; dup2 clears the flag on its
    // copies, so the child keeps them as its standard output and error.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const int err = ::open(stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot open " + stderr_file_.string());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err);
    // Closing the write end in the parent lets read see end of file once the child's copy goes,
    // instead of waiting out the deadline.
    if (pid_ < 0) throw std::runtime_error("fork failed");

    // "port N\n", within 20 s.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reads until a newline or the deadline; the 100 ms poll lets the clock be checked, and a read
    // of 0 or an error stops early.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Anything not starting "port ", a timeout or an empty line included, kills the child and
    // throws with what was read and its standard error.
    if (line.rfind("port ", 0) != 0) {
        kill_now();
        throw std::runtime_error("server did not start: [" + line + "] " + error_output());
    }
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) stop();
}

int ServerProcess::wait_for_end() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // An exit status, or 128 plus the signal: SIGKILL gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void ServerProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for_end();
}

int ServerProcess::stop() {
    if (pid_ <= 0) return -1;
    // A pidfd turns readable when the process ends.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    pollfd p{pidfd, POLLIN, 0};
    // Up to 10 s after SIGTERM; with no pidfd or no end in time, SIGKILL follows.
    const bool ended = pidfd >= 0 && ::poll(&p, 1, 10000) == 1;
    if (pidfd >= 0) ::close(pidfd);
    if (!ended) ::kill(pid_, SIGKILL);
    return wait_for_end();
}

std::string ServerProcess::error_output() const { return fs::exists(stderr_file_) ? read_file(stderr_file_) : ""; }

MemoryFigures memory_of(pid_t pid) {
    MemoryFigures m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        // "VmRSS:   1234 kB" gives key "VmRSS:" and 1234; fields not found keep their defaults.
        if (!(ls >> key >> value)) continue;
        if (key == "VmRSS:") m.rss_kib = value;
        if (key == "VmHWM:") m.hwm_kib = value;
    }
    return m;
}

Descriptors descriptors_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    // Socket inode -> (local port, remote port), from the TCP tables.
    std::map<std::string, Descriptors::Tcp> sockets;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
            if (!(ls >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
            auto port = [](const std::string& addr) {
                // Addresses are hex "ADDR:PORT": "0100007F:1F90" gives port 8080.
                return static_cast<std::uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
            };
            sockets[inode] = {port(local), port(remote)};
        }
    }
    Descriptors d;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(proc + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (ec) continue;
        // "socket:[12345]" is looked up by the digits; sockets outside the TCP tables and all
        // other descriptors go to other as their link text.
        if (target.rfind("socket:[", 0) == 0) {
            auto it = sockets.find(target.substr(8, target.size() - 9));
            if (it != sockets.end()) {
                d.tcp.push_back(it->second);
                continue;
            }
        }
        d.other.push_back(target);
    }
    return d;
}

}  // namespace dedu::testing
