// Runs a program without a shell: argv[0] is looked up on PATH, `input` is
// written to its standard input, its standard output (and, when asked, its
// standard error) is collected.
#pragma once

#include <string>
#include <vector>

namespace korvel::sim {

struct ProcessResult {
    bool started = false;  // false: the program could not be run (`error` says why)
    int exit_status = -1;  // exit code; 128 + signal number when killed by a signal
    std::string output;    // standard output, with standard error when merged
    std::string error;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input, bool merge_stderr);

}  // namespace korvel::sim
