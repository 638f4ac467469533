// galvony-export from outside: what it refuses, and how it reports an export that could not be made.
#include <gtest/gtest.h>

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

    // The frame on screen at 0.25 s (the one at 0.233 s) and the fifteen after it.
    const auto done = run_process({GALVONY_EXPORT, "--from", "0.25", "--to", "0.75", clip, out});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out.rfind("exported=" + out + " length=0.500s fps=30.000 frames=16 sound_streams=1 damaged=0 ", 0),
              0u)
        << done.out;
}

}  // namespace
}  // namespace galvony::editor
