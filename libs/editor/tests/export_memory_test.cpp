// What an export holds beside the sound is weighed with the sound, before either is taken, and against a limit as
// what the export really takes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clip_maker.h"
#include "data_limit.h"
#include "galvony/editor/export.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;

// An export of a clip's first seconds in a process of its own, as galvony-export-peak tells it.
struct PeakRun {
    std::uint64_t growth = 0;  // of the process's address space, in bytes
    std::string outcome;       // "ran", or the export's error
};

// Exports seconds 1 to 3 of `clip` to `out`, `exports` times over, in a process of its own, given `more` bytes of
// address space beyond what it holds as the first export begins, when set, with `beside` threads between two exports
// that leave what they made to the process, as the program's workers do.
std::vector<PeakRun> export_peaks(const std::filesystem::path& clip, const std::filesystem::path& out,
                                  std::optional<std::uint64_t> more, int exports = 1, int beside = 0) {
    std::vector<std::string> argv = {
        GALVONY_EXPORT_PEAK,     clip.string(), out.string(),          "1", "3", "--exports",
        std::to_string(exports), "--beside",    std::to_string(beside)};
    if (more) {
        argv.insert(argv.end(), {"--limit", std::to_string(*more)});
    }
    const auto ran = galvony::testing::run_process(argv);
    std::vector<PeakRun> runs;
    std::istringstream told(ran.out);
    for (PeakRun run; told >> run.growth && std::getline(told >> std::ws, run.outcome);) {
        runs.push_back(run);
    }
    if (ran.exit_code != 0 || runs.size() != static_cast<std::size_t>(exports)) {
        runs.assign(static_cast<std::size_t>(exports),
                    {0, "no report (exit " + std::to_string(ran.exit_code) + "): " + ran.out + ran.err});
    }
    return runs;
}

// Thirty seconds of three tracks hold 17 MB of sound beside pictures of 1280 x 720, for which the encoder's and the
// decoder's threads want hundreds of megabytes. Allowed a third more than the sound beyond what the process holds
// (room for the sound, not for the export beside it), of data or of address space, the export is refused before its
// sound is decoded, with the memory text, where the encoder used to run out of memory halfway with a text that did not
// say so; and with the sound decoded beforehand, the export alone is refused the same way. With a gigabyte beside the
// sound it succeeds.
TEST(ExportMemory, WhatTheExportHoldsBesideTheSoundIsCounted) {
    TempDir dir;
    std::string error;
    const auto clip = dir / "wide.mp4";
    testing::ClipRecipe recipe = testing::three_track_recipe();
    recipe.video = "testsrc=size=1280x720:rate=10";
    recipe.seconds = 30;
    ASSERT_TRUE(testing::make_clip(clip, recipe, &error)) << error;
    constexpr std::uint64_t sound_bytes = 3ull * 30 * 48000 * 4;
    constexpr std::uint64_t sound_share = sound_bytes / 3 * 4 + (4 << 20);
    const auto decoded = clip_audio_decode(clip);
    ASSERT_TRUE(decoded) << decoded.error().text();

    ExportOptions options;
    options.start = 10s;
    options.end = 12s;
    const auto own_decode = [&](const std::filesystem::path& out) {
        return export_selection(clip, out, options, export_silent_progress());
    };
    const auto decoded_before = [&](const std::filesystem::path& out) {
        return export_run(clip, out, options, *decoded, export_silent_progress());
    };
    const std::string sound_refused = "not enough memory for the sound of " + clip.string();
    const std::string export_refused = "not enough memory for the export of " + clip.string();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<testing::ProcessLimit>()> limit;
        std::function<ExportResult(const std::filesystem::path&)> run;
        std::optional<std::string> refused;  // none: it succeeds
    } cases[] = {
        {"data for the sound", [&] { return std::make_unique<testing::DataLimit>(sound_share); }, own_decode,
         sound_refused},
        {"address space for the sound", [&] { return std::make_unique<testing::AddressLimit>(sound_share); },
         own_decode, sound_refused},
        {"data for the sound, decoded before", [&] { return std::make_unique<testing::DataLimit>(sound_share); },
         decoded_before, export_refused},
        {"a gigabyte of data beside the sound",
         [&] { return std::make_unique<testing::DataLimit>(sound_share + (1ull << 30)); }, own_decode, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto out = dir / (std::string(c.name) + ".mp4");
        std::optional<ExportResult> result;
        {
            const auto limit = c.limit();
            ASSERT_TRUE(limit->active()) << c.name;
            result = c.run(out);
        }
        if (c.refused) {
            ASSERT_FALSE(*result) << c.name;
            EXPECT_EQ(result->error().report.text(), *c.refused) << c.name;
            EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
        } else {
            EXPECT_TRUE(*result) << c.name << ": " << result->error().report.text();
            EXPECT_TRUE(std::filesystem::is_regular_file(out)) << c.name;
        }
    }
}

// Each export that runs within an address-space limit is let run, and one that would not is still refused. In a
// process of its own an export of 720p or 1080p pictures grows by hundreds of megabytes, most of it the stacks and
// the allocator's heaps of its decoder's and its own threads. Allowed that and a fifth more, it runs, and so do two
// more after it, which take over the heaps the first left idle: the check counted only heaps beyond one for each
// thread of the process, where most threads hold none, and refused the second. Between two exports the program's
// other threads come and go, and leave what they made in heaps the exports' threads then take over; the check took
// those for heaps running threads hold, counted a new heap for each thread beyond the rest, and refused the third
// with 1.35 times what it takes left. Allowed 70 % of it, below what it takes, the first is refused with the memory
// text.
TEST(ExportMemory, EachExportThatFitsUnderAnAddressLimitRuns) {
    TempDir dir;
    const struct {
        double share;  // of the growth measured without a limit
        bool runs;
    } cases[] = {{1.2, true}, {0.7, false}};
    for (const char* size : {"1280x720", "1920x1080"}) {
        std::string error;
        const auto clip = dir / (std::string(size) + ".mp4");
        testing::ClipRecipe recipe;
        recipe.video = std::string("testsrc=size=") + size + ":rate=30";
        recipe.seconds = 4;
        recipe.tones = {440};
        ASSERT_TRUE(testing::make_clip(clip, recipe, &error)) << error;

        const auto measured = export_peaks(clip, dir / (std::string(size) + " measured.mp4"), std::nullopt).front();
        ASSERT_EQ(measured.outcome, "ran") << size;
        for (const auto& c : cases) {
            const auto out = dir / (std::string(size) + " within " + std::to_string(c.share) + ".mp4");
            const auto limited = export_peaks(clip, out, static_cast<std::uint64_t>(measured.growth * c.share), 3, 3);
            const std::string within =
                std::string(size) + " within " + std::to_string(c.share) + " x " + std::to_string(measured.growth);
            const std::string refused = "not enough memory for the export of " + clip.string();
            EXPECT_EQ(limited[0].outcome, c.runs ? "ran" : refused) << within;
            EXPECT_EQ(std::filesystem::is_regular_file(out), c.runs) << within;
            if (c.runs) {
                EXPECT_EQ(limited[1].outcome, "ran") << within << ", the second export";
                EXPECT_EQ(limited[2].outcome, "ran") << within << ", the third export";
            }
        }
    }
}

}  // namespace
}  // namespace galvony::editor
