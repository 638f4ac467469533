#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace galvony::bench {

struct Run {
    bool ok = false;
    double cpu_seconds = 0;
    double peak_mib = 0;  // the most memory it held at once (its peak resident set)
    std::string out;
};

// Starts a program with its standard input from /dev/null and its standard output on `stdout_fd`
// (-1: /dev/null); -1 when it could not start.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd);

// Runs a program to its end; its standard output is kept, its CPU time and peak memory read from its rusage.
Run run(const std::vector<std::string>& args);

// One busy loop per CPU this process may run on, each a process of its own at this one's priority, as a
// game's threads keep every core busy; they end with this object, or with this process.
class BusyLoops {
public:
    BusyLoops();
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    std::size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// The environment variable, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const std::string& fallback);

// A /proc/<pid>/status figure ("VmHWM:", "VmRSS:") in MiB; 0 once the process is gone.
double status_mib(pid_t pid, const char* key);

// The number after "key=" in a summary line.
std::optional<double> field(const std::string& text, const std::string& key);

// The X server behind a display: the process that listens on its socket. It does the copying of every
// grab, so its CPU time belongs in a recorder's cost.
std::optional<pid_t> x_server_pid(const std::string& display);

// A running process's user and system time so far.
double process_cpu_seconds(pid_t pid);

// The times of a clip's video packets in seconds, sorted (ffprobe reads them); nothing when it fails.
std::optional<std::vector<double>> video_packet_times(const std::string& clip);

// How many slots of the frame grid hold a packet, in percent: over the slots from the first to the last
// packet inside [from, to] (0 when there is none).
double grid_slots_filled(const std::vector<double>& times, int fps, double from, double to);

}  // namespace galvony::bench
