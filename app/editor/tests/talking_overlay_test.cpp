// The who's-talking overlay prepared from real clip files with a who-was-talking record, and the export
// thread drawing it; avatars are fetched from an address where nothing answers, or from a CDN of our own
// that is slow to answer.
#include "talking_overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/test_pki.h"
#include "talking.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using galvony::testing::run_process;

class TalkingOverlayTest : public ::testing::Test {
protected:
    std::filesystem::path make_clip(const std::string& name) {
        const auto path = dir_.path() / name;
        const auto run = run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                      "color=c=black:size=320x180:rate=10:duration=1", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p", path.string()});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        return path;
    }

    static ClipVoice three_users() {
        ClipVoice voice;
        voice.users = {{"1", "Ann", std::nullopt}, {"2", "Bo", std::nullopt}, {"3", "Cy", std::nullopt}};
        voice.speaking = {{2, 100, 500}};
        return voice;
    }

    DiscordEnvironment offline() const {
        DiscordEnvironment env;
        env.endpoints.discord_cdn = "https://127.0.0.1:9";
        return env;
    }

    galvony::testing::TempDir dir_;
};

TEST_F(TalkingOverlayTest, NoRecordNoOverlay) {
    const auto clip = make_clip("plain.mp4");
    EXPECT_FALSE(clip_voice_present(clip));
    const auto prepared = talking_overlay_prepare(clip, offline());
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(*prepared);
    EXPECT_FALSE(export_overlay_data(OverlayPlacement{}, clip, offline()));
    bool delivered = false;
    talking_overlay_thread(
        clip,
        [&](std::shared_ptr<const editor::TalkingOverlayData> data) {
            delivered = true;
            EXPECT_FALSE(data);
        },
        offline());
    EXPECT_TRUE(delivered);
}

TEST_F(TalkingOverlayTest, PreparedFromTheRecord) {
    const auto clip = make_clip("voice.mp4");
    ASSERT_TRUE(clip_voice_write(clip, three_users()));
    EXPECT_TRUE(clip_voice_present(clip));
    const auto prepared = talking_overlay_prepare(clip, offline());
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(*prepared);
    const editor::TalkingOverlayData& data = **prepared;
    EXPECT_EQ(data.names, (std::vector<std::string>{"Ann", "Bo", "Cy"}));
    EXPECT_EQ(data.rows, (std::vector<std::size_t>{2, 0, 1}));
    ASSERT_EQ(data.avatars.size(), 3u);
    for (const auto& avatar : data.avatars) {
        EXPECT_FALSE(avatar);  // nothing answers: the plain disc
    }
    EXPECT_EQ(data.width, 320u);
    EXPECT_EQ(data.height, 180u);

    // Three rows and one ring, placed 2m = 10 pixels from the top-left corner.
    const auto items = export_overlay_data(OverlayPlacement{nullptr, {0.0f, 0.0f, 1.0f}}, clip, offline());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].x, 10);
    EXPECT_EQ((*items)[0].y, 10);
    EXPECT_EQ((*items)[1].y, 10 + 24);
    EXPECT_EQ((*items)[3].intervals, (std::vector<editor::OverlayInterval>{{100ms, 500ms}}));
}

TEST_F(TalkingOverlayTest, ExportThreadDrawsTheOverlay) {
    const auto clip = make_clip("voice.mp4");
    ASSERT_TRUE(clip_voice_write(clip, three_users()));
    const auto output = dir_.path() / "voice edit.mp4";
    auto data = talking_overlay_prepare(clip, offline());
    ASSERT_TRUE(data && *data);
    editor::ExportOptions options;
    options.end = 1s;
    std::vector<std::uint32_t> percents;
    std::optional<editor::ExportResult> outcome;
    export_thread(
        clip, output, options,
        OverlayPlacement{std::make_shared<const editor::TalkingOverlayData>(std::move(**data)), {0.0f, 0.0f, 1.0f}},
        std::make_shared<std::atomic<bool>>(false),
        {[&](std::uint32_t p) { percents.push_back(p); }, [&](editor::ExportResult r) { outcome = std::move(r); }});
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << outcome->error().report.text();
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100u);
    EXPECT_NE(percents.front(), 0u);

    // The first row's disc (RGB 88, 101, 242) sits at (10, 10), 20 pixels wide, on black; read back as
    // full-range grey.
    const auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", output.string(), "-frames:v", "1", "-f",
                                  "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), 320u * 180u);
    const auto luma = [&](int x, int y) { return static_cast<int>(static_cast<unsigned char>(run.out[y * 320 + x])); };
    EXPECT_NEAR(luma(20, 20), 108, 10);
    EXPECT_NEAR(luma(200, 120), 0, 4);
}

TEST_F(TalkingOverlayTest, CancelledExportLeavesNothing) {
    const auto clip = make_clip("plain.mp4");
    const auto output = dir_.path() / "plain edit.mp4";
    editor::ExportOptions options;
    options.end = 1s;
    std::optional<editor::ExportResult> outcome;
    export_thread(clip, output, options, std::nullopt, std::make_shared<std::atomic<bool>>(true),
                  {nullptr, [&](editor::ExportResult r) { outcome = std::move(r); }});
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().cancelled);
    EXPECT_FALSE(std::filesystem::exists(output));
}

// The user cancels while the avatars are still on their way: a CDN that holds its answers for 8 s, short of
// the avatar time-out. The export ends as a cancellation soon after the click, without waiting for the
// avatars and without a file. The bound leaves a busy machine room; waiting for the CDN is far above it.
TEST_F(TalkingOverlayTest, CancelWhileTheAvatarsAreFetchedEndsTheExport) {
    const auto clip = make_clip("voice.mp4");
    ASSERT_TRUE(clip_voice_write(clip, three_users()));
    const auto output = dir_.path() / "voice edit.mp4";
    galvony::testing::FakeHttpsServer cdn([](const galvony::testing::RecordedRequest&) {
        galvony::testing::FakeReply reply;
        reply.status = 404;
        reply.delay = 8s;
        return reply;
    });
    DiscordEnvironment env;
    env.endpoints.discord_cdn = cdn.base_url();
    galvony::testing::TempDir pki;
    env.http.ca_file = galvony::testing::TestPki::shared().write_ca_file(pki.path()).string();
    editor::ExportOptions options;
    options.end = 1s;
    auto cancel = std::make_shared<std::atomic<bool>>(false);

    using Clock = std::chrono::steady_clock;
    std::optional<editor::ExportResult> outcome;
    Clock::time_point ended;
    std::thread exporting([&] {
        export_thread(clip, output, options, OverlayPlacement{nullptr, {0.0f, 0.0f, 1.0f}}, cancel,
                      {nullptr,
                       [&](editor::ExportResult r) {
                           outcome = std::move(r);
                           ended = Clock::now();
                       }},
                      env);
    });
    // Every row's avatar is asked for before the click.
    const auto asked_by = Clock::now() + 5s;
    while (cdn.requests().size() < 3 && Clock::now() < asked_by) {
        std::this_thread::sleep_for(10ms);
    }
    const auto clicked = Clock::now();
    cancel->store(true);
    exporting.join();
    EXPECT_EQ(cdn.requests().size(), 3u);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_TRUE(outcome->error().cancelled) << outcome->error().report.text();
    EXPECT_EQ(outcome->error().report.text(), "export cancelled");
    const auto heard = std::chrono::duration_cast<std::chrono::milliseconds>(ended - clicked);
    RecordProperty("cancel_heard_ms", std::to_string(heard.count()));
    EXPECT_LT(heard, 2500ms);
    // Nothing beside the clip, not even a half-written file.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path(), clip);
    }
}

}  // namespace
}  // namespace galvony
