#pragma once
// A server program run as a child process, for the load and fault tests, and
// what /proc tells about it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace dedu::testing {

class ServerProcess {
public:
    // Starts `program` with `args` and these environment variables added, its
    // standard error going to `stderr_file`, and waits for the "port N" line
    // that it prints once listening. Throws when it does not come up.
    ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env, std::filesystem::path stderr_file);
    // Stops it with SIGTERM (SIGKILL after 10 s) unless it has ended.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // SIGKILL, and waits for the end.
    void kill_now();
    // SIGTERM, and waits for the end; the exit status (128 + signal when killed by one).
    int stop();
    // What it has written on its standard error so far.
    std::string error_output() const;

private:
    int wait_for_end();
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::filesystem::path stderr_file_;
};

struct MemoryFigures {
    long rss_kib = 0;  // VmRSS
    long hwm_kib = 0;  // VmHWM, the peak
};
MemoryFigures memory_of(pid_t pid);

// The open descriptors of a process by what they are: the TCP sockets with
// their local and remote ports, and everything else by its link target.
struct Descriptors {
    struct Tcp {
        std::uint16_t local_port, remote_port;  // remote 0: listening
    };
    std::vector<Tcp> tcp;
    std::vector<std::string> other;
    std::size_t total() const { return tcp.size() + other.size(); }
};
Descriptors descriptors_of(pid_t pid);

}  // namespace dedu::testing
