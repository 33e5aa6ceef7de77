/*
 * Launches a program with fork and execve. Its stdout is piped back and its stdin is optionally
 * piped in, so tests can read its output line by line, write lines to it, signal it and wait for
 * its exit status. A buffer keeps partial output across reads until a newline completes a line. A
 * pidfd lets wait time out, and the destructor kills and reaps a child that was never waited for.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dedu::testing {

namespace {

// Milliseconds left until end, clamped at 0 so poll never gets a negative timeout, which would
// mean waiting forever.
int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

ChildProcess::ChildProcess(const Spawn& spawn) {
    // in stays {-1, -1} when no stdin pipe is wanted; later checks of in[0] >= 0 rely on that.
    int out[2], in[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends from leaking into the executed program; the dup2 copies onto 0
    // and 1 do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (spawn.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    // Copies the inherited environment minus every key named in spawn.env. A key with no value is
    // therefore removed, and one with a value is replaced.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!spawn.env.contains(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : spawn.env)
        if (v) env.push_back(k + "=" + *v);
    // Both pointer arrays are built before fork, so the child only calls dup2, chdir, execve and
    // _exit.
    std::vector<char*> argv, envp;
    for (const auto& a : spawn.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        if (in[0] >= 0) ::dup2(in[0], 0);
        // Exit code 126 marks a failed chdir and 127 a failed execve, so the status shows which
        // step failed.
        if (!spawn.cwd.empty() && ::chdir(spawn.cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so reads reach end of file once the child side closes
    // its own.
    out_ = out[0];
    if (in[0] >= 0) {
        ::close(in[0]);
        in_ = in[1];
    }
    // If pidfd_open fails this is -1, and wait then blocks in waitpid with no timeout.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
    // A child never reaped is killed and reaped here, waiting up to 30 seconds.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Returns the next complete line without its newline, keeping any partial data in buffer_.
// Timeout, end of file and read errors all give nullopt, and a final fragment with no newline is
// never returned.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(end)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Lines without the prefix are dropped, and each read gets only the time still left before the
    // overall deadline.
    while (auto line = read_line(std::chrono::milliseconds(remaining_ms(end))))
        if (line->starts_with(prefix)) return line;
    return std::nullopt;
}

void ChildProcess::write_line(const std::string& line) {
    const std::string l = line + "\n";
    // Throws if there is no stdin pipe or the write is short.
    if (in_ < 0 || ::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        throw std::runtime_error("cannot write to the child");
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    // The result is cached in status_. It is the exit code, or 128 plus the signal number; for
    // example, SIGKILL (9) gives 137.
    if (pidfd_ >= 0 && ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
}

void ChildProcess::kill(int sig) { ::kill(pid_, sig); }

}  // namespace dedu::testing
