// The uploads with the clip editor's real export: the automatic upload cuts a clip longer than the service
// takes to its end and sends those bytes; the upload dialog's export-then-upload hears its cancel at once,
// also while the overlay's avatars are on their way from a slow CDN of the test's own, or being decoded.
#include "medal_upload_media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "clip_maker.h"
#include "galvony/editor/audio.h"
#include "galvony/medal/credentials.h"
#include "galvony/testing/fake_https_server.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "medal_auto_upload.h"
#include "medal_fakes.h"
#include "medal_upload_script.h"
#include "png_maker.h"
#include "talking.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using medal::fakes::FakeWorld;
using medal::fakes::json_reply;
using medal::fakes::StorageFake;

double probed_seconds(const std::filesystem::path& file) {
    const auto probed = testing::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    return probed.exit_code == 0 ? std::stod(probed.out) : -1;
}

TEST(MedalUploadMedia, ALongClipIsCutToItsEndAndUploaded) {
    if (!testing::have_env("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test world's keyring";
    testing::TempDir dir;
    const auto clip = dir / "Game 2026-01-01 10-00-00.mp4";
    const auto made = testing::run_process({"ffmpeg",     "-hide_banner",
                                            "-loglevel",  "error",
                                            "-f",         "lavfi",
                                            "-i",         "testsrc=size=320x240:rate=30",
                                            "-f",         "lavfi",
                                            "-i",         "sine=frequency=440:sample_rate=48000",
                                            "-t",         "6",
                                            "-c:v",       "libx264",
                                            "-pix_fmt",   "yuv420p",
                                            "-g",         "30",
                                            "-c:a",       "aac",
                                            "-ac",        "2",
                                            clip.string()});
    if (made.exit_code != 0) GTEST_SKIP() << "ffmpeg could not make the clip: " << made.err;

    FakeWorld world;
    StorageFake storage;
    ASSERT_TRUE(medal::cred_save_session(medal::MedalSession{"u1", "k1"}, *world.env.secrets));
    // The service takes a second: 4 s are kept, from 2 s to the end.
    world.api.on("GET", "/capabilities", {json_reply(200, R"({"uploadedContentMaxDurationSeconds":1})")});
    medal::fakes::script_upload(world, storage);

    const auto outcome =
        auto_upload_run(world.env, upload_media_from_editor(), clip, std::nullopt, Placement{},
                        [&]() -> Result<std::filesystem::path> { return upload_temp_path(dir.path()); });
    (void)medal::cred_delete_session(*world.env.secrets);
    ASSERT_TRUE(std::holds_alternative<UploadOutcome::Uploaded>(outcome.value))
        << std::get<UploadOutcome::Failed>(outcome.value).message;

    const auto received = dir / "received.mp4";
    testing::write_file(received, storage.held());
    EXPECT_NEAR(probed_seconds(received), 4.0, 0.2);
    EXPECT_NEAR(probed_seconds(clip), 6.0, 0.2);
    // Only the clip and what the test wrote are left.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
}

// The loudest value of a file's first sound stream, as ffmpeg decodes it.
int loudest(const std::filesystem::path& file) {
    const auto run = testing::run_process(
        {"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-f", "s16le", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    int most = 0;
    for (std::size_t k = 0; k + 1 < run.out.size(); k += 2) {
        const auto value = static_cast<std::int16_t>(static_cast<std::uint8_t>(run.out[k]) |
                                                     (static_cast<std::uint8_t>(run.out[k + 1]) << 8));
        most = std::max(most, std::abs(int{value}));
    }
    return most;
}

// An upload started from the editor exports the sound the editor holds, not a decoding of its own: with the
// decoded sound of a silent clip held for a clip with a tone, silence comes out.
TEST(MedalUploadMedia, TheExportReadsTheSoundTheEditorHolds) {
    testing::TempDir dir;
    std::string error;
    const auto clip = dir / "Game 2026-01-01 10-00-00.mp4";
    const auto quiet = dir / "quiet.mp4";
    ASSERT_TRUE(editor::testing::make_clip(clip, {.video = "testsrc=size=160x90:rate=10", .tones = {440}}, &error))
        << error;
    ASSERT_TRUE(editor::testing::make_clip(quiet, {.video = "testsrc=size=160x90:rate=10", .tones = {0}}, &error))
        << error;
    auto silence = editor::clip_audio_decode(quiet);
    ASSERT_TRUE(silence) << silence.error().text();
    auto held = std::make_shared<editor::DecodedAudio>();
    ASSERT_TRUE(held->set(std::move(*silence)));
    for (const bool holding : {false, true}) {
        UploadExportJob job;
        job.clip = clip;
        job.output = dir / (holding ? "held.mp4" : "own.mp4");
        job.end = 2s;
        if (holding) job.held_sound = held;
        const auto exported = upload_media_from_editor().export_clip(job, [](double) { return true; });
        ASSERT_TRUE(exported) << exported.error().report.text();
        if (holding) {
            EXPECT_LT(loudest(job.output), 8);
        } else {
            EXPECT_GT(loudest(job.output), 1000);
        }
    }
}

// The upload dialog's export-then-upload of `job` with the real export, on a thread of its own, cancelled as
// soon as `wait_for_click` returns: the outcome, and how long after the click it came.
struct CancelledRun {
    std::optional<UploadOutcome> outcome;
    std::chrono::milliseconds heard{};
};

CancelledRun export_upload_cancelled(const FakeWorld& world, const UploadMedia& media, const ExportUploadJob& job,
                                     const std::filesystem::path& temp, const std::function<void()>& wait_for_click) {
    using Clock = std::chrono::steady_clock;
    medal::UploadProgressContext progress;
    std::atomic<bool> cancel{false};
    CancelledRun run;
    Clock::time_point ended;
    std::thread uploading([&] {
        run.outcome =
            medal_export_upload_run(world.env, media, job, progress, cancel,
                                    [&]() -> Result<std::filesystem::path> { return upload_temp_path(temp); });
        ended = Clock::now();
    });
    wait_for_click();
    const auto clicked = Clock::now();
    cancel.store(true);
    uploading.join();
    run.heard = std::chrono::duration_cast<std::chrono::milliseconds>(ended - clicked);
    return run;
}

// Cancelled while the sound of a ten-minute clip's three tracks is decoded (seconds of work before the first
// frame): the run ends cancelled soon after the click, leaves no temporary file and sends nothing to the
// service.
TEST(MedalUploadMedia, ExportThenUploadCancelledWhileTheSoundIsDecoded) {
    testing::TempDir dir;
    const auto clip = dir / "Game 2026-01-01 10-00-00.mp4";
    std::string error;
    ASSERT_TRUE(editor::testing::make_long_clip(clip, editor::testing::three_track_recipe(), 60, &error)) << error;
    const auto temp = dir / "temp";
    std::filesystem::create_directory(temp);
    FakeWorld world;
    const ExportUploadJob job{clip, 0s, 600s, std::nullopt, "", "", 1, medal::MedalSession{"u1", "k1"}, {}, nullptr};

    const CancelledRun run = export_upload_cancelled(world, upload_media_from_editor(), job, temp,
                                                     [] { std::this_thread::sleep_for(200ms); });
    EXPECT_EQ(run.outcome, UploadOutcome{UploadOutcome::Cancelled{}});
    EXPECT_LT(run.heard, 2500ms);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_TRUE(world.api.requests().empty());
}

// The avatars of a clip's who-was-talking record, as a CDN of the test's own serves them.
struct AvatarCase {
    const char* name;
    int participants;
    std::function<testing::FakeReply()> answer;
    // How long the click comes after every avatar was asked for.
    std::chrono::milliseconds after_asked;
};

class AvatarsOfAnUpload : public ::testing::TestWithParam<AvatarCase> {};

// With the overlay on, the run first fetches and decodes the avatars of the clip's who-was-talking record.
// Cancelled meanwhile, the run ends cancelled soon after the click, without waiting for the avatars, leaves no
// temporary file and sends nothing to the service.
TEST_P(AvatarsOfAnUpload, ExportThenUploadCancelledMeanwhile) {
    const AvatarCase& c = GetParam();
    testing::TempDir dir;
    const auto clip = dir / "Game 2026-01-01 10-00-00.mp4";
    std::string error;
    ASSERT_TRUE(editor::testing::make_clip(clip, {.video = "testsrc=size=160x90:rate=10", .tones = {440}}, &error))
        << error;
    ClipVoice voice;
    for (int i = 1; i <= c.participants; ++i) {
        voice.users.push_back({std::to_string(i), "P" + std::to_string(i), std::nullopt});
    }
    voice.speaking = {{1, 100, 500}};
    ASSERT_TRUE(clip_voice_write(clip, voice));
    const testing::FakeReply answer = c.answer();
    ASSERT_LT(answer.body.size(), 2u << 20) << "within what an avatar may weigh";
    testing::FakeHttpsServer cdn([&answer](const testing::RecordedRequest&) { return answer; });
    const auto temp = dir / "temp";
    std::filesystem::create_directory(temp);
    FakeWorld world;
    DiscordEnvironment discord;
    discord.endpoints.discord_cdn = cdn.base_url();
    discord.http = world.env.http;  // the same test CA
    const ExportUploadJob job{clip, 0s, 2s, Placement{}, "", "", 1, medal::MedalSession{"u1", "k1"}, {}, nullptr};
    const auto asked = static_cast<std::size_t>(c.participants);

    const CancelledRun run = export_upload_cancelled(world, upload_media_from_editor(discord), job, temp, [&] {
        const auto asked_by = std::chrono::steady_clock::now() + 10s;
        while (cdn.requests().size() < asked && std::chrono::steady_clock::now() < asked_by)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(c.after_asked);
    });
    EXPECT_EQ(cdn.requests().size(), asked);
    EXPECT_EQ(run.outcome, UploadOutcome{UploadOutcome::Cancelled{}});
    RecordProperty("cancel_heard_ms", std::to_string(run.heard.count()));
    EXPECT_LT(run.heard, 2500ms);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_TRUE(world.api.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, AvatarsOfAnUpload,
    ::testing::Values(
        // The CDN holds its answers for 8 s, short of the avatar time-out.
        AvatarCase{"fetched", 2,
                   [] {
                       testing::FakeReply reply;
                       reply.status = 404;
                       reply.delay = 8s;
                       return reply;
                   },
                   0ms},
        // For each of the eight rows the overlay has, one of the largest interlaced PNGs the decode budget
        // takes, within what an avatar may weigh. Each is held whole while it decodes, so they take their turns,
        // for many seconds together; the click comes once all have come.
        AvatarCase{"decoded", 8,
                   [] { return testing::FakeReply::ok(testing::halves_png(5792, 5792, false, true, true)); }, 200ms}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace galvony
