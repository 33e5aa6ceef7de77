#pragma once
// A program run by a test: chosen arguments, environment changes and working
// folder; its standard output read line by line; killed and reaped when the
// object goes, unless it has ended.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dedu::testing {

struct Spawn {
    std::vector<std::string> args;                          // args[0] is the program
    std::map<std::string, std::optional<std::string>> env;  // nullopt unsets
    std::filesystem::path cwd;                              // empty: the test's own
    bool pipe_stdin = false;
};

class ChildProcess {
public:
    explicit ChildProcess(const Spawn& spawn);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output (without its line break), or nothing
    // once it ended or the time ran out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Reads lines until one begins with `prefix`.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void write_line(const std::string& line);
    // The exit code (128 + signal when killed), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void kill(int sig);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    int pidfd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

}  // namespace dedu::testing
