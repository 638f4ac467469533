// What an export holds beside the sound is weighed with the sound, before either is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clip_maker.h"
#include "data_limit.h"
#include "galvony/editor/export.h"
#include "galvony/testing/temp_dir.h"

namespace galvony::editor {
namespace {

using namespace std::chrono_literals;
using galvony::testing::TempDir;

// Thirty seconds of three tracks hold 17 MB of sound beside pictures of 1280 x 720, for which the encoder's and the
// decoder's threads want hundreds of megabytes. Allowed a third more than the sound beyond what the process holds
// (the sound's own share of a limit), of data or of address space, the export is refused before its sound is decoded,
// with the memory text, where the encoder used to run out of memory halfway with a text that did not say so; and
// with the sound decoded beforehand, the export alone is refused the same way. With a gigabyte beside the sound it
// succeeds.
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

}  // namespace
}  // namespace galvony::editor
