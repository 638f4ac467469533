/*
 * Starts the benches' child processes and reads what they and other processes cost. Measured
 * commands go through one path: spawn() starts the child, run() drains its output and reaps it,
 * and the clip reader parses that output into sorted times, the order the grid calculation needs.
 * Figures for processes that are still running come from /proc instead. Apart from the busy loops,
 * which own their children until destruction, nothing is kept between calls.
 */
#include "bench_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" char** environ;

namespace galvony::bench {

// `args` must hold at least the program's name, which is looked up on PATH. The caller has to wait
// for the returned process, or it stays a zombie.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) {
        // The duplicate made as descriptor 1 does not inherit close-on-exec, so the child keeps
        // its output while run()'s own pipe ends close by themselves.
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (const auto& arg : args) {
        // These pointers lead into the strings of `args`, which outlive the call; the list must
        // end with a null pointer.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

Run run(const std::vector<std::string>& args) {
    Run result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = spawn(args, pipe_fds[1]);
    // Our copy of the write end must go before the loop, or read() would never see the end of the
    // output. When the start failed, no writer is left and the loop ends at once.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    // The output is drained before the wait: a child that writes more than the pipe holds would
    // otherwise block for ever while we waited for it to exit.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (pid < 0) {
        return result;
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would add up all the children
    // reaped so far. It is filled in for a failed child too; `ok` needs a normal exit with status
    // 0.
    wait4(pid, &status, 0, &usage);
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // reported in KiB
    return result;
}

BusyLoops::BusyLoops() {
    cpu_set_t cpus;
    // Counts the CPUs allowed by the affinity mask, so a bench held to two cores by taskset gets
    // two loops; one loop if the mask cannot be read.
    const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Ends the loop if its creator dies without running the destructor. Linux ties this
            // signal to the thread that forked, so build the object on a thread that outlives it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // volatile keeps the endless arithmetic from being optimised away; the unsigned
            // product simply wraps.
            volatile std::uint64_t spin = 0;
            for (;;) {
                spin = spin * 6364136223846793005ull + 1;
            }
        }
        if (pid > 0) {
            pids_.push_back(pid);
        }
    }
}

BusyLoops::~BusyLoops() {
    // All are killed before any is waited for, so the load stops at once; the second pass reaps
    // them.
    for (const pid_t pid : pids_) {
        kill(pid, SIGKILL);
    }
    for (const pid_t pid : pids_) {
        waitpid(pid, nullptr, 0);
    }
}

std::optional<double> field(const std::string& text, const std::string& key) {
    // Finds the first "key=" anywhere in the text, so the key must not be the tail of an earlier
    // one. With "fps=59.9 cpu=3", the key "cpu" gives 3.
    const auto at = text.find(key + "=");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(text.c_str() + at + key.size() + 1, nullptr);
}

std::optional<pid_t> x_server_pid(const std::string& display) {
    // ":1.0" gives "1". Without a screen part the length comes out huge and substr takes the rest,
    // so ":1" gives "1" too.
    const std::string number = display.substr(display.find(':') + 1, display.find('.') - display.find(':') - 1);
    const std::string socket_path = "/tmp/.X11-unix/X" + number;
    std::ifstream sockets("/proc/net/unix");
    std::vector<std::string> inodes;
    std::string line;
    std::getline(sockets, line);
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        // This flags value marks a listening socket, which leaves out the server's accepted
        // connections on the same path. A leading "@" is how the kernel shows an abstract socket
        // name.
        if (flags == "00010000" && (path == socket_path || path == "@" + socket_path)) {
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // With an error code, a process that has ended or whose descriptors we may not read gives
        // an empty listing instead of an exception, and the search moves on.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            const auto target = std::filesystem::read_symlink(fd.path(), error);
            if (!error && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return std::nullopt;
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself hold spaces or brackets, so fields are counted
    // from after the last ")", where field 3 begins. The process must still exist: substr throws
    // on an empty read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string value;
    double ticks = 0;
    for (int field = 3; field <= 15 && fields >> value; ++field) {
        if (field == 14 || field == 15) {  // utime, stime
            ticks += std::stod(value);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<std::vector<double>> video_packet_times(const std::string& clip) {
    const Run probe = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", clip});
    if (!probe.ok) {
        return std::nullopt;
    }
    std::vector<double> times;
    std::istringstream lines(probe.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
    }
    // Packets come in decoding order, which differs from presentation order when the clip has
    // B-frames.
    std::sort(times.begin(), times.end());
    return times;
}

double grid_slots_filled(const std::vector<double>& times, int fps, double from, double to) {
    const auto first = std::lower_bound(times.begin(), times.end(), from);
    const auto end = std::upper_bound(first, times.end(), to);
    if (first == end) {
        return 0.0;
    }
    // At 60 fps, packets at 0, 1/60 and 3/60 s span 3 intervals, so 4 slots; 3 packets fill 75
    // percent. A lone packet is one slot and gives 100.
    const double slots = std::round((*(end - 1) - *first) * fps) + 1;
    return 100.0 * static_cast<double>(end - first) / slots;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

double status_mib(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The key must start the line and include its colon. atof skips the padding and stops at
        // the unit, so "VmRSS: 204800 kB" gives 200.
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
    }
    return 0;
}

}  // namespace galvony::bench
