#pragma once

// A private X server for one test program, so grabs and windows of tests running beside it on the
// shared display never meet ours; and small helpers for programs running beside the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace galvony::testing {

// A program started with an argument vector; its standard input is a pipe (closing it asks the
// game helper's window program to end) and its output can be read line by line. Stopped with
// SIGTERM and reaped when dropped.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, int extra_fd = -1) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() { stop(SIGTERM); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Sends the signal and waits for the program to end.
    void stop(int signal_number) {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) {
            kill(pid_, signal_number);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (stdout_ >= 0) close(stdout_);
        stdout_ = -1;
    }

    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{stdout_, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) continue;
            char c;
            if (read(stdout_, &c, 1) != 1) return std::nullopt;
            if (c == '\n') return line;
            line += c;
        }
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

// Starts Xvfb on a free display and points DISPLAY at it for the rest of the process; `screen` is
// Xvfb's WIDTHxHEIGHTxDEPTH.
class PrivateDisplay {
public:
    explicit PrivateDisplay(const std::string& screen = "1280x720x24") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        // Without -noreset the server resets whenever its last client leaves, and refuses connections
        // meanwhile: tests open and close their only connections all the time.
        server_.emplace(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
            fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
    }

    bool ready() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::optional<Child> server_;
    std::string name_;
};

}  // namespace galvony::testing
