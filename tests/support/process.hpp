#pragma once
#include <string>
#include <vector>

namespace dedu::testing {

struct ProcessResult {
    int exit_code = -1;  // -1: did not start or did not exit normally
    std::string output;  // standard output and error together
};

// Runs argv[0] (found on PATH) with no input, waits for its end.
ProcessResult run_process(const std::vector<std::string>& argv);

// Runs it and throws std::runtime_error with its output unless it exits 0.
std::string run_checked(const std::vector<std::string>& argv);

}  // namespace dedu::testing
