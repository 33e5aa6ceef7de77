/*
 * Runs a program to its end with posix_spawnp. Its combined output goes to a temporary file rather
 * than a pipe, so a child with large output cannot block while the parent waits.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/temp_dir.hpp"

extern char** environ;

namespace dedu::testing {

ProcessResult run_process(const std::vector<std::string>& argv) {
    ProcessResult result;
    std::string out_path = (std::filesystem::temp_directory_path() / "dedu-proc-XXXXXX").string();
    // mkstemp fills in the XXXXXX of out_path in place and opens the file.
    const int out = ::mkstemp(out_path.data());
    if (out < 0) throw std::runtime_error("mkstemp failed");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    if (rc == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal leaves exit_code at -1.
        if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    }
    result.output = read_file(out_path);
    std::filesystem::remove(out_path);
    // A failed spawn appends a cannot-start marker, and exit_code stays -1, so run_checked throws.
    if (rc != 0) result.output += argv[0] + ": cannot start";
    return result;
}

std::string run_checked(const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv);
    if (r.exit_code != 0) {
        std::string cmd;
        // Builds the command line with a space after each argument, so "failed" follows directly.
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error(cmd + "failed: " + r.output);
    }
    return r.output;
}

}  // namespace dedu::testing
