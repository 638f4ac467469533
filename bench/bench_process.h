#pragma once

#include <optional>
#include <string>
#include <vector>

namespace galvony::bench {

struct Run {
    bool ok = false;
    double cpu_seconds = 0;
    std::string out;
};

// Runs a program to its end; its standard output is kept, its CPU time read from its rusage.
Run run(const std::vector<std::string>& args);

// The number after "key=" in a summary line.
std::optional<double> field(const std::string& text, const std::string& key);

}  // namespace galvony::bench
