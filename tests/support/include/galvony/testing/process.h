#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace galvony::testing {

struct ProcessOutput {
    int exit_code = -1;  // -1 when it could not run or died by a signal
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) with an argument vector and no shell; collects both streams.
ProcessOutput run_process(const std::vector<std::string>& argv);

// `text` as one word of a POSIX shell script, whatever it holds: in single quotes, each quote in it
// closed, escaped and opened again. For paths that a test writes into a script.
std::string shell_quoted(std::string_view text);

// True when the variable is set and non-empty: tests that need the test world's parts skip without them.
bool have_env(const char* name);

}  // namespace galvony::testing
