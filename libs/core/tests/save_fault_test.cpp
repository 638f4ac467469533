#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "galvony/core/mux.h"
#include "galvony/core/recorder.h"
#include "galvony/core/save.h"
#include "galvony/platform/part_file.h"
#include "galvony/testing/process.h"
#include "galvony/testing/small_disk.h"
#include "galvony/testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using galvony::testing::run_process;
using galvony::testing::TempDir;

// The saving program, started with a pipe on its standard output; false when it never said it saves.
pid_t start_saving(const fs::path& folder, int& out_fd) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string folder_text = folder.string();
    std::vector<char*> argv = {const_cast<char*>(GALVONY_SAVE_LOOP), const_cast<char*>(folder_text.c_str()),
                               const_cast<char*>("0.5"), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, GALVONY_SAVE_LOOP, &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_fd = out[0];
    return pid;
}

// The waits are long: on a starved machine the saving program can take many seconds to get going.
bool read_saving(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fd, &c, 1) != 1) {
            return false;
        }
        if (c == '\n') {
            return line == "saving";
        }
        line += c;
    }
    return false;
}

// Files created in a folder and files renamed into it, in the order they came.
class FolderEvents {
public:
    explicit FolderEvents(const fs::path& folder) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0 && inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~FolderEvents() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }

    // A save creating its hidden file: the moment its writing begins.
    bool wait_part_created() {
        return wait_for([](std::uint32_t mask, const std::string& name) {
            return (mask & IN_CREATE) && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
        });
    }
    // A save giving its clip its name: the moment it ends.
    bool wait_clip_named() {
        return wait_for([](std::uint32_t mask, const std::string& name) {
            return (mask & IN_MOVED_TO) && !name.empty() && name.front() != '.';
        });
    }

private:
    template <class Matches>
    bool wait_for(Matches matches) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            while (!pending_.empty()) {
                const auto [mask, name] = pending_.front();
                pending_.erase(pending_.begin());
                if (matches(mask, name)) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            alignas(inotify_event) char buffer[4096];
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                pending_.emplace_back(event->mask, event->len ? event->name : "");
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    int fd_;
    std::vector<std::pair<std::uint32_t, std::string>> pending_;
};

void age(const fs::path& path, int seconds) {
    timespec times[2]{};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SaveKill, AKilledSaveLeavesAWholeClipOrNoneAndItsLeftoverGoesAtTheNextStart) {
    if (!galvony::testing::have_env("DISPLAY") || !galvony::testing::have_env("XDG_RUNTIME_DIR")) {
        GTEST_SKIP() << "needs the test world's X server and sound server (run under scripts/test-env)";
    }
    TempDir temp;
    std::random_device seed_source;
    const unsigned seed = seed_source();
    std::mt19937 random(seed);
    // The kill lands up to a few milliseconds after a save's first byte: in every other run in the first
    // save, in the others in the second, once the first has given its clip a name. On a fast machine some
    // land after the rename; later kills then aim at the first millisecond until enough of them have caught
    // a save writing.
    std::uniform_int_distribution<int> delay_us(0, 8000);
    std::uniform_int_distribution<int> early_delay_us(0, 1000);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int k_kills = 20;
    constexpr int k_most_kills = 60;
    constexpr int k_caught_writing = 5;
    int left_a_part = 0;
    std::size_t clips = 0;
    int kill_number = 0;
    for (; kill_number < k_most_kills && (kill_number < k_kills || left_a_part < k_caught_writing); ++kill_number) {
        const fs::path folder = temp / ("run " + std::to_string(kill_number));
        fs::create_directory(folder);
        FolderEvents events(folder);
        ASSERT_TRUE(events.ok());
        int out = -1;
        const pid_t child = start_saving(folder, out);
        ASSERT_GT(child, 0);
        const bool second = kill_number % 2 == 1;
        const bool saving = read_saving(out) && events.wait_part_created() &&
                            (!second || (events.wait_clip_named() && events.wait_part_created()));
        if (saving) {
            const int wait_us = kill_number < k_kills ? delay_us(random) : early_delay_us(random);
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
        }
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(out);
        ASSERT_TRUE(saving) << "the saving program did not start saving";

        std::vector<fs::path> parts;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.front() == '.') {
                EXPECT_EQ(name.substr(name.size() - 5), ".part") << name;
                parts.push_back(entry.path());
                continue;
            }
            // Anything under a clip's name decodes from start to end without a single error.
            const auto decoded =
                run_process({"ffmpeg", "-v", "error", "-xerror", "-i", entry.path().string(), "-f", "null", "-"});
            EXPECT_EQ(decoded.exit_code, 0) << name << ": " << decoded.err;
            EXPECT_EQ(decoded.err, "") << name;
            ++clips;
        }
        EXPECT_LE(parts.size(), 1u);
        left_a_part += !parts.empty();
        // The next start comes later than the minute the clean-up waits.
        for (const auto& part : parts) {
            age(part, 120);
        }
        EXPECT_EQ(galvony::remove_stale_part_files(folder), parts.size());
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
    // The kills must have landed in the middle of writing, or the test proved nothing.
    EXPECT_GE(left_a_part, k_caught_writing) << "kills that caught a save writing its file";
    EXPECT_GE(clips, 1u);
    std::printf("%d of %d kills caught a save writing, %zu whole clips\n", left_a_part, kill_number, clips);
}

// The real engine on the test world's display and sound devices, with a second recorded.
std::shared_ptr<galvony::core::Recorder> record_a_second() {
    galvony::core::RecorderConfig config;
    config.fps = 30;
    auto recorder = galvony::core::recorder_start(config);
    EXPECT_TRUE(recorder) << recorder.error().text();
    if (!recorder) {
        return nullptr;
    }
    const auto started = std::chrono::steady_clock::now();
    while (!(*recorder)->shared()->codec.lock()->has_value() && std::chrono::steady_clock::now() - started < 10s) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(1s);
    return *recorder;
}

struct FileState {
    std::string bytes;
    timespec modified{};
};

FileState file_state(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return FileState{galvony::testing::read_file(path), info.st_mtim};
}

TEST(SaveFullDisk, ASaveThatDoesNotFitFailsWithTheSystemsReasonAndLeavesNothing) {
    if (!galvony::testing::have_env("DISPLAY") || !galvony::testing::have_env("XDG_RUNTIME_DIR")) {
        GTEST_SKIP() << "needs the test world's X server and sound server (run under scripts/test-env)";
    }
    TempDir temp;
    galvony::testing::SmallDisk disk(temp / "clips", 8 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason();
    }
    // A second of the screen and of three sound tracks and their mix is well over 8 KiB.
    const auto recorder = record_a_second();
    ASSERT_TRUE(recorder);

    const fs::path clip = disk.path() / "Desktop 2026.12.13 - 14.05.09.01.mp4";
    const auto saved = galvony::core::recorder_save_clip(*recorder, clip);
    ASSERT_FALSE(saved) << "the clip fitted";
    EXPECT_EQ(saved.error().text(), "No space left on device (0x0000001C)");
    EXPECT_TRUE(fs::is_empty(disk.path())) << "nothing is left behind, hidden or not";
}

TEST(SaveFullDisk, ABoxAppendedToAClipOnAFullDiskLeavesTheClipAsSaved) {
    if (!galvony::testing::have_env("DISPLAY") || !galvony::testing::have_env("XDG_RUNTIME_DIR")) {
        GTEST_SKIP() << "needs the test world's X server and sound server (run under scripts/test-env)";
    }
    TempDir temp;
    galvony::testing::SmallDisk disk(temp / "clips", 4 * 1024 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.reason();
    }
    const auto recorder = record_a_second();
    ASSERT_TRUE(recorder);
    const fs::path clip = disk.path() / "Desktop 2026.12.13 - 14.05.09.01.mp4";
    const auto saved = galvony::core::recorder_save_clip(*recorder, clip);
    ASSERT_TRUE(saved) << saved.error().text();
    // Whatever else fills the disk after the save: leave a few hundred bytes, less than the box.
    {
        const std::string block(4096, 'x');
        FILE* filler = std::fopen((disk.path() / "filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }
    std::this_thread::sleep_for(20ms);  // a restored time must be told apart from "now"
    const FileState before = file_state(clip);

    // As large as the who-was-talking record that once broke a clip.
    const std::vector<std::uint8_t> payload(102'969, '{');
    const galvony::core::UserType user_type{0x47, 0x41, 0x4c, 0x56, 0x76, 0x6f, 0x69, 0x63,
                                            0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    const auto appended = galvony::core::mp4_append_uuid_box(clip, user_type, payload);
    ASSERT_FALSE(appended) << "the box fitted";
    EXPECT_EQ(appended.error().text(), "No space left on device (0x0000001C)");
    const FileState after = file_state(clip);
    EXPECT_TRUE(after.bytes == before.bytes)
        << "the clip changed: " << before.bytes.size() << " bytes before, " << after.bytes.size() << " after";
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    const auto decoded = run_process({"ffmpeg", "-v", "error", "-xerror", "-i", clip.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
}

}  // namespace
