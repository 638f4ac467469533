// galvony-export from outside: what it refuses, how it reports an export that could not be made, and how
// much memory an export needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "clip_maker.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::editor {
namespace {

using galvony::testing::run_process;
using galvony::testing::TempDir;

TEST(ExportTool, RefusesBadArgumentsAndReportsFailures) {
    TempDir dir;
    const std::string clip = (dir / "clip.mp4").string();
    std::string error;
    ASSERT_TRUE(testing::make_clip(clip, {.seconds = 1, .tones = {440}}, &error)) << error;
    const std::string out = (dir / "out.mp4").string();
    const std::string usage =
        "usage: galvony-export --from S --to S [--separate] [--mute N]... [--volume N=V]... IN OUT\n";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"--from", "0", clip, out}, 2, usage},
        {{"--from", "0", "--to", "1", clip}, 2, usage},
        {{"--from", "-1", "--to", "1", clip, out}, 2, usage},
        {{"--from", "0", "--to", "1", "--mute", "0", clip, out}, 2, usage},
        {{"--from", "0", "--to", "1", "--volume", "1", clip, out}, 2, usage},
        {{"--from", "0", "--to", "1", "--loud", clip, out}, 2, usage},
        {{"--from", "1", "--to", "1", clip, out}, 1, "galvony-export: empty selection\n"},
        {{"--from", "1.5", "--to", "2", clip, out},
         1,
         "galvony-export: the selection starts after the end of the clip\n"},
        {{"--from", "0", "--to", "1", (dir / "missing.mp4").string(), out},
         1,
         "galvony-export: cannot open " + (dir / "missing.mp4").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {GALVONY_EXPORT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto run = run_process(argv);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    // The frame on screen at 0.25 s (the one at 0.233 s) and the fifteen after it, in one summary line that shows
    // the output's name as every other text does.
    const struct {
        std::string out;
        std::string shown;
    } outputs[] = {
        {out, out},
        {(dir / "o\tut\nx.mp4").string(), (dir / "o ut x.mp4").string()},
    };
    for (const auto& output : outputs) {
        const auto done = run_process({GALVONY_EXPORT, "--from", "0.25", "--to", "0.75", clip, output.out});
        ASSERT_EQ(done.exit_code, 0) << done.err;
        EXPECT_EQ(done.out.rfind("exported=" + output.shown +
                                     " length=0.500s fps=30.000 frames=16 sound_streams=1 damaged=0 sound_damaged=0 ",
                                 0),
                  0u)
            << done.out;
        EXPECT_EQ(std::count(done.out.begin(), done.out.end(), '\n'), 1) << done.out;
        EXPECT_TRUE(std::filesystem::is_regular_file(output.out)) << output.shown;
        // The codecs' own messages stay out of the tool's output.
        EXPECT_EQ(done.err, "");
    }
}

extern "C" char** environ;

// Runs a program with its output thrown away; its peak resident memory in KiB, or -1 when it failed.
long peak_memory_kib(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    return usage.ru_maxrss;
}

// The export writes as it encodes: a selection five times longer needs no more memory. Held in memory, the
// 40 s more of 8 Mbit/s video would be 40 MB more.
TEST(ExportTool, PeakMemoryDoesNotGrowWithTheSelection) {
    TempDir dir;
    const std::string clip = (dir / "clip.mp4").string();
    std::string error;
    ASSERT_TRUE(testing::make_clip(clip,
                                   {.video = "testsrc2=size=480x270:rate=30",
                                    .seconds = 52,
                                    .tones = {440},
                                    .bitrate = "8M",
                                    .video_filter = "noise=alls=60:allf=t"},
                                   &error))
        << error;
    const std::string out = (dir / "out.mp4").string();
    const long short_kib = peak_memory_kib({GALVONY_EXPORT, "--from", "1", "--to", "11", clip, out});
    ASSERT_GT(short_kib, 0);
    std::filesystem::remove(out);
    const long long_kib = peak_memory_kib({GALVONY_EXPORT, "--from", "1", "--to", "51", clip, out});
    ASSERT_GT(long_kib, 0);
    // The output is what grew: 50 s of it.
    EXPECT_GT(std::filesystem::file_size(out), 40'000'000u);
    std::printf("peak memory: %ld KiB for 10 s, %ld KiB for 50 s\n", short_kib, long_kib);
    EXPECT_LT(long_kib - short_kib, 8 * 1024) << short_kib << " KiB for 10 s, " << long_kib << " KiB for 50 s";
}

}  // namespace
}  // namespace galvony::editor
