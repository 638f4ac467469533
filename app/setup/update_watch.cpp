#include "update_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "galvony/platform/file_write.h"
#include "galvony/platform/instance.h"
#include "galvony/platform/process.h"
#include "galvony/platform/regular_file.h"
#include "galvony/platform/spawn.h"
#include "galvony/platform/unique_fd.h"
#include "setup.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int k_report_descriptor = 3;
// What the watcher writes on its pipe: the started mark alone, or the undone mark followed by the
// error's messages, outermost first, each ended by a NUL (a path may hold a line break).
constexpr char k_started_mark = '+';
constexpr char k_undone_mark = '-';
// How often the watcher looks whether the new copy is up.
constexpr auto k_tick = 100ms;
// A note is one error text; anything longer beside the program is not ours.
constexpr std::uint64_t k_note_max_bytes = 65536;

// Whether the name is taken; a name that cannot be looked at counts as there.
bool present(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

ErrorReport ended(int status, const std::string& when) {
    if (WIFSIGNALED(status)) {
        return ErrorReport("it was ended " + when + " by signal " + std::to_string(WTERMSIG(status)));
    }
    return ErrorReport("it ended " + when + " with exit status " + std::to_string(WEXITSTATUS(status)));
}

std::string whole_seconds(std::chrono::milliseconds time) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time).count()) + " s";
}

// The watcher's pipe to the old copy; absent when the watcher was started any other way.
class Report {
public:
    Report() {
        struct stat info {};
        if (::fstat(k_report_descriptor, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
        // The new copy must not hold it: the old copy reads until every writer has closed it.
        ::fcntl(k_report_descriptor, F_SETFD, FD_CLOEXEC);
        fd_ = UniqueFd(k_report_descriptor);
    }

    void started() { send(std::string(1, k_started_mark)); }

    void undone(const ErrorReport& error) {
        std::string text(1, k_undone_mark);
        for (const auto& message : error.messages()) {
            text += message;
            text += '\0';
        }
        send(text);
    }

private:
    void send(const std::string& text) {
        if (!fd_.valid()) return;
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t written = ::write(fd_.get(), text.data() + at, text.size() - at);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            at += static_cast<std::size_t>(written);
        }
        fd_.close();
    }

    UniqueFd fd_;
};

// The watcher's verdict as the old copy reads it: everything until the watcher closes the pipe.
std::string read_report(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

ErrorReport report_error(const std::string& messages) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < messages.size();) {
        std::size_t end = messages.find('\0', at);
        if (end == std::string::npos) end = messages.size();
        parts.push_back(messages.substr(at, end - at));
        at = end + 1;
    }
    if (parts.empty()) return ErrorReport("the update was undone");
    ErrorReport error(parts.back());
    for (auto part = parts.rbegin() + 1; part != parts.rend(); ++part) error.context(*part);
    return error;
}

// Whether a copy other than the watched one runs: the old copy, or whichever holds the instance lock.
bool another_copy_runs(ProcessExitWatch& old_copy) {
    if (!old_copy.ended(0ms)) return true;
    const auto folder = instance_folder();
    return folder && instance_running(*folder);
}

// The program leaves with status 0, as a second start does, when it finds another copy running:
// it has not failed then. A crash or a start that failed ends otherwise, so neither passes for it.
// A copy that was still there at the last look counts: it may have let go since.
bool made_way(int status, bool old_copy_ran, ProcessExitWatch& old_copy) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && (old_copy_ran || another_copy_runs(old_copy));
}

// After the start watch: the old version goes back, the reason is left for it, and, once the old
// copy has ended, it is started unless another copy runs by then. A copy still quitting would take
// a new start for a second one; a copy the user started meanwhile is a copy running, and starting
// the old version after the user quits that one would start a program nobody asked for.
int undo_late(const fs::path& target, ErrorReport why, ProcessExitWatch& old_copy) {
    const auto put_back = put_old_version_back(target);
    const ErrorReport report = update_undone(std::move(why), put_back);
    std::fprintf(stderr, "galvony: %s\n", report.text().c_str());
    if (auto noted = replace_file_contents(side_file(target, k_undone_suffix), report.text()); !noted) {
        std::fprintf(stderr, "galvony: %s\n", noted.error().text().c_str());
    }
    if (!put_back) return 1;
    while (!old_copy.ended(std::chrono::minutes(1))) {
        // However long a stopped old copy or its last save takes: started sooner, ours would leave.
    }
    if (another_copy_runs(old_copy)) return 0;
    if (auto started = launch_detached({target.string()}); !started) {
        std::fprintf(stderr, "galvony: %s\n", started.error().text().c_str());
        return 1;
    }
    return 0;
}

int watch(const fs::path& target, std::uint32_t old_pid, const UpdateWatchTimes& times) {
    const fs::path old_file = side_file(target, k_old_suffix);
    Report report;
    if (!present(old_file)) {
        std::fprintf(stderr, "galvony: %s is missing; there is no update to watch\n", old_file.c_str());
        return 2;
    }
    // Taken while the old copy waits on the pipe for us, so its id cannot have gone to another.
    ProcessExitWatch old_copy(old_pid);
    auto started = ChildProcess::start({target.string(), "--after", std::to_string(old_pid)});
    if (!started) {
        report.undone(update_undone(std::move(started.error()), put_old_version_back(target)));
        return 1;
    }
    std::optional<ChildProcess> child(std::move(*started));
    if (auto status = child->wait_for(times.start_watch)) {
        report.undone(update_undone(ended(*status, "at once"), put_old_version_back(target)));
        return 1;
    }
    report.started();

    const auto old_copy_deadline = Clock::now() + times.old_copy_wait;
    std::optional<Clock::time_point> old_copy_gone;
    for (;;) {
        const bool old_copy_ran = !old_copy.ended(0ms);
        const auto status = child->wait_for(k_tick);
        // Up, and perhaps ended since (the user quit it): the update stands.
        if (!present(old_file)) return 0;
        if (status && made_way(*status, old_copy_ran, old_copy)) {
            // It left the running to another copy. Once no other copy runs it starts again, as the
            // launcher starts it, and has the whole time to come up; a start of the user's own that
            // comes up meanwhile ends the watch.
            while (another_copy_runs(old_copy)) {
                if (!present(old_file)) return 0;
                std::this_thread::sleep_for(k_tick);
            }
            if (!present(old_file)) return 0;
            auto again = ChildProcess::start({target.string()});
            if (!again) return undo_late(target, std::move(again.error()), old_copy);
            child.emplace(std::move(*again));
            old_copy_gone = Clock::now();
            continue;
        }
        if (status) return undo_late(target, ended(*status, "before it was up"), old_copy);
        const auto now = Clock::now();
        if (!old_copy_gone && (old_copy.ended(0ms) || now >= old_copy_deadline)) {
            old_copy_gone = now;
        }
        if (!old_copy_gone || now - *old_copy_gone < times.up_within) continue;
        // Stopped before the last look, so it cannot come up between that look and its end.
        if (!child->pause()) continue;
        if (!present(old_file)) {
            child->resume();
            return 0;
        }
        child->kill();
        return undo_late(target, ErrorReport("it was not up within " + whole_seconds(times.up_within)), old_copy);
    }
}

}  // namespace

Result<void> put_old_version_back(const fs::path& target) {
    const fs::path old = side_file(target, k_old_suffix);
    if (::rename(old.c_str(), target.c_str()) != 0) return ErrorReport::from_errno(errno);
    sync_folder(target.parent_path());
    return {};
}

ErrorReport update_undone(ErrorReport why, const Result<void>& put_back) {
    why.context("could not start the new version");
    if (!put_back) return ErrorReport(put_back.error()).context("cannot put the old version back").context(why.text());
    return std::move(why).context("the update was undone");
}

Result<void> update_hand_over(const fs::path& watcher, const fs::path& target, std::uint32_t old_pid) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return update_undone(ErrorReport::from_errno(errno), put_old_version_back(target));
    }
    const UniqueFd reading(ends[0]);
    UniqueFd writing(ends[1]);
    auto started = ChildProcess::start(
        {watcher.string(), k_watch_update_switch, target.string(), std::to_string(old_pid)}, writing.get());
    writing.close();
    if (!started) return update_undone(std::move(started.error()), put_old_version_back(target));
    // The watcher answers within its start watch; one that runs on is reaped in the background.
    const std::string said = read_report(reading.get());
    if (said.size() == 1 && said[0] == k_started_mark) return {};
    if (!said.empty() && said[0] == k_undone_mark) return report_error(said.substr(1));
    // Whatever it did, this copy stays, so the old program goes back beside it.
    return update_undone(ErrorReport("the update watcher ended without an answer"), put_old_version_back(target));
}

std::optional<int> update_watch_main(const std::vector<std::string>& args, const UpdateWatchTimes& times) {
    if (args.size() < 2 || args[1] != k_watch_update_switch) return std::nullopt;
    const auto old_pid = args.size() == 4 ? parse_process_id(args[3]) : std::nullopt;
    if (!old_pid || args[2].empty()) {
        std::fprintf(stderr, "galvony: %s takes the program file and the old copy's process id\n",
                     k_watch_update_switch);
        return 2;
    }
    // The old copy may be gone when the watcher writes to it.
    ::signal(SIGPIPE, SIG_IGN);
    return watch(args[2], *old_pid, times);
}

std::optional<std::string> take_update_undone_note(const fs::path& target) {
    const fs::path note = side_file(target, k_undone_suffix);
    if (!present(note)) return std::nullopt;
    // Read as it was written, through a link; the name goes, and a link with it, not what it leads to.
    auto text = read_regular_file(note, k_note_max_bytes);
    ::unlink(note.c_str());
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace galvony
