/*
 * Starts real child processes and looks at them from outside, through /proc, signals and what they
 * write. A shell script stands in for the desktop's opener: it records its arguments, then blocks
 * on a FIFO, so the child stays alive while a test examines it, until release() lets it end. Other
 * cases hold a child by its handle and check its descriptors, its pausing and its end. One case
 * changes the environment of the whole process and puts it back before its checks.
 */
#include "galvony/platform/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "galvony/platform/shell.h"
#include "galvony/testing/temp_dir.h"

namespace fs = std::filesystem;
using galvony::testing::read_file;
using galvony::testing::TempDir;
using galvony::testing::write_file;

namespace {

// A stand-in for the opener: records its arguments (NUL-separated), then waits for the test to
// open its gate before it ends.
class FakeOpener {
public:
    FakeOpener() {
        // The arguments are written to args.tmp and then renamed, so whoever sees "args" sees it
        // whole. The final read blocks while opening the gate, which is what keeps the child
        // alive.
        write_file(script(),
                   "#!/bin/sh\n"
                   "dir=$(dirname \"$0\")\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$dir/args.tmp\"\n"
                   "mv \"$dir/args.tmp\" \"$dir/args\"\n"
                   "read line < \"$dir/gate\"\n");
        fs::permissions(script(), fs::perms::owner_all);
        mkfifo((temp_ / "gate").c_str(), 0600);
    }

    fs::path script() const { return temp_ / "opener"; }
    const TempDir& temp() const { return temp_; }

    // The arguments it was given, once it wrote them.
    std::vector<std::string> arguments() const {
        // Waits up to 500 times 10 ms, about 5 seconds. If the file never comes, the list is empty
        // and the caller's comparison fails instead of hanging.
        for (int i = 0; i < 500 && !fs::exists(temp_ / "args"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> args;
        std::string all = fs::exists(temp_ / "args") ? read_file(temp_ / "args") : "";
        // Each argument ends with a NUL, so an empty one counts too: "a\0\0" gives "a" from 0 to
        // 1, then start is 2, where the next NUL stands, and that gives "".
        for (std::size_t start = 0; start < all.size();) {
            std::size_t end = all.find('\0', start);
            args.push_back(all.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    // Opening a FIFO for writing waits for its reader, so call this only when the script has been
    // started.
    void release() const { std::ofstream(temp_ / "gate") << "go\n"; }

private:
    TempDir temp_;
};

// Signal 0 only asks whether the process exists. A zombie still does, so ESRCH means that it has
// ended and been waited for.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// In "42 (a) b) S 1" the state letter follows the last ')' and a space; the program's name may
// hold a ')' itself, hence the search from the end. Gives '?' when the process is gone and there
// is nothing to read.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

}  // namespace

TEST(Launch, ArgumentsArriveUnchangedWithoutAShellAndTheChildIsReaped) {
    FakeOpener opener;
    // A shell that evaluated any of the three touch arguments would create this file.
    const std::string pwned = (opener.temp() / "pwned").string();
    const std::vector<std::string> args = {
        opener.script().string(),
        "two words",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "a;touch " + pwned,
        "it's \"quoted\"",
        "*",
        "line\nbreak",
        "",
    };
    auto pid = galvony::launch_detached(args);
    ASSERT_TRUE(pid) << pid.error().text();

    EXPECT_EQ(opener.arguments(), std::vector<std::string>(args.begin() + 1, args.end()));
    // Still waiting at its gate: the launch did not wait for it.
    EXPECT_NE(process_state(*pid), 'Z');
    EXPECT_EQ(kill(*pid, 0), 0);
    // Its own session: it outlives a closed terminal of ours.
    EXPECT_EQ(getsid(*pid), *pid);

    opener.release();
    EXPECT_TRUE(reaped_within(*pid, std::chrono::seconds(5))) << "left as a zombie";
    EXPECT_FALSE(fs::exists(pwned));
}

TEST(Launch, OpenerGetsTheTargetAsItsOneArgument) {
    FakeOpener opener;
    galvony::ShellOptions options;
    options.opener = opener.script().string();
    auto pid = galvony::open_with_default_app("/home/ann/Videos/Galvony", options);
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{"/home/ann/Videos/Galvony"});
    opener.release();
    EXPECT_TRUE(reaped_within(*pid, std::chrono::seconds(5)));
}

TEST(Launch, RefusalsAndFailuresAreErrors) {
    galvony::ShellOptions options;
    options.opener = "/nonexistent/opener";
    auto missing = galvony::open_with_default_app("/tmp", options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "cannot start /nonexistent/opener: No such file or directory (0x00000002)");
    // A name from outside is shown on one line.
    options.opener = "/nonexistent/open\ner";
    missing = galvony::open_with_default_app("/tmp", options);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "cannot start /nonexistent/open er: No such file or directory (0x00000002)");
    options.opener = "/nonexistent/opener";

    // An option-like target would steer the opener.
    options.opener = "/bin/true";
    auto option = galvony::open_with_default_app("--help", options);
    ASSERT_FALSE(option);
    EXPECT_EQ(option.error().text(), "refusing to open \"--help\"");
    EXPECT_FALSE(galvony::open_with_default_app("", options));
    EXPECT_FALSE(galvony::launch_detached({}));
}

TEST(Launch, RevealWithoutASessionBusOpensTheFolder) {
    // No bus to ask: the folder is opened, and no bus is started for us.
    FakeOpener opener;
    const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because changing the environment may invalidate what getenv returned.
    const std::string bus = saved_bus ? saved_bus : "";
    const std::string runtime = saved_runtime ? saved_runtime : "";
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", (opener.temp() / "no-runtime").c_str(), 1);

    galvony::ShellOptions options;
    options.opener = opener.script().string();
    auto route = galvony::reveal_file(opener.temp() / "clips/a.mp4", options);

    if (saved_bus) {
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    }
    if (saved_runtime) {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(route, galvony::RevealRoute::Folder);
    EXPECT_EQ(opener.arguments(), std::vector<std::string>{(opener.temp() / "clips").string()});
    opener.release();
}

TEST(Launch, AChildGetsDescriptorThreeAndNoneOfOurOthers) {
    TempDir temp;
    // Left inheritable, as a library may leave its connection to a server; and
    // well above 10, where the shell keeps the script it reads.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD gives the lowest free descriptor from 64 up and leaves close-on-exec off on the
    // copy, though `null` has it.
    const int leaked = ::fcntl(null, F_DUPFD, 64);
    ::close(null);
    ASSERT_GE(leaked, 64);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const fs::path script = temp / "child";
    // With `leaked` at 64 the script looks for /proc/<its pid>/fd/64 and answers on descriptor 3,
    // which is the report[1] handed to start().
    write_file(script, "#!/bin/sh\n[ -e /proc/$$/fd/" + std::to_string(leaked) +
                           " ] && printf leaked >&3 || printf clean >&3\n");
    fs::permissions(script, fs::perms::owner_all);

    auto child = galvony::ChildProcess::start({script.string()}, report[1]);
    ::close(report[1]);
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().text();
    std::string said;
    char buffer[64];
    // read returns 0 only once no write end is open: ours was closed above, and the child's closes
    // when it exits.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    ::close(report[0]);
    EXPECT_EQ(said, "clean");
    const auto status = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Launch, AChildIsPausedResumedAndEndedByItsHandle) {
    auto child = galvony::ChildProcess::start({"sleep", "600"});
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_FALSE(child->wait_for(std::chrono::milliseconds(50)));
    ASSERT_TRUE(child->pause());
    // Checked at once with no polling: pause() may return only when the child has really stopped.
    EXPECT_EQ(process_state(child->pid()), 'T');
    child->resume();
    for (int i = 0; i < 500 && process_state(child->pid()) == 'T'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(process_state(child->pid()), 'T');
    child->kill();
    // A wait of zero must already find the status, so kill() has to return only after the child
    // has ended.
    const auto status = child->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    // Ended and seen, it cannot be paused.
    EXPECT_FALSE(child->pause());
}
