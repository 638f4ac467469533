// The clip editor on a real main window (offscreen): opening clips made with ffmpeg, the preview's
// frames and waveforms reaching the window, playing, closing and leaving, the overlay placement.
// clang-format off
// The who-was-talking record's writer comes before Qt: the sound encoder it reaches has a member named as Qt's emit.
#include "talking.h"
// clang-format on
#include "editor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "clip_maker.h"
#include "data_limit.h"
#include "editor_state.h"
#include "galvony/testing/crowded_moov.h"
#include "galvony/testing/qt_wait.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "galvony/testing/work_stop.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using editor::TrackKind;
using galvony::testing::TempDir;
using galvony::testing::wait_until;

TEST(EditorRows, OneRowPerKindForAtMostEightTracks) {
    const std::vector<TrackKind> kinds = {TrackKind::game, TrackKind::mic,  TrackKind::call,
                                          TrackKind::mic,  TrackKind::mic,  TrackKind::mic,
                                          TrackKind::mic,  TrackKind::call, TrackKind::game};
    const auto rows = editor_track_rows(kinds);
    ASSERT_EQ(rows.size(), 8u);
    const std::pair<const char*, const char*> expected[] = {
        {"game", "Game audio"}, {"mic", "Mic"}, {"call", "Discord call"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].kind, expected[i].first);
        EXPECT_EQ(rows[i].label, expected[i].second);
        EXPECT_FALSE(rows[i].muted);
        EXPECT_EQ(rows[i].volume, 1.0f);
        EXPECT_FALSE(rows[i].waveform_ready);
    }
}

TEST(EditorRows, WaveformOfSilenceAndOfFullScale) {
    editor::PcmTrack silent;
    silent.samples.assign(48000 * 2, 0);
    const QImage quiet = waveform_image(silent, 1s);
    ASSERT_EQ(quiet.size(), QSize(1600, 72));
    for (int y : {0, 34, 35, 36, 37, 71}) {
        const int alpha = qAlpha(quiet.pixel(800, y));
        EXPECT_EQ(alpha, y == 35 || y == 36 ? 127 : 0) << y;
    }
    editor::PcmTrack loud;
    loud.samples.assign(48000 * 2, -32768);
    const QImage full = waveform_image(loud, 1s);
    for (int y : {0, 35, 71}) {
        EXPECT_EQ(full.pixel(10, y), qRgba(255, 255, 255, 255)) << y;
    }
    // The columns cover the clip's duration: past the track's end there is only the line.
    const QImage half = waveform_image(loud, 2s);
    EXPECT_EQ(qAlpha(half.pixel(400, 0)), 255);
    EXPECT_EQ(qAlpha(half.pixel(1200, 0)), 0);
}

TEST(EditorRows, TimesAndTheirText) {
    EXPECT_EQ(secs_to_duration(std::nan("")), 0ns);
    EXPECT_EQ(secs_to_duration(-1.0), 0ns);
    EXPECT_EQ(secs_to_duration(1.5), 1500ms);
    EXPECT_EQ(secs_to_duration(1e-9 * 0.6), 1ns);
    const std::tuple<float, bool, const char*> cases[] = {
        {75.4f, false, "1:15"}, {3599.6f, false, "60:00"}, {75.456f, true, "1:15.46"},
        {-3.0f, false, "0:00"}, {0.5f, false, "0:01"},     {7265.0f, true, "121:05.00"},
    };
    for (const auto& [seconds, precise, text] : cases) {
        EXPECT_EQ(format_time(seconds, precise), text) << seconds;
    }
    editor::ClipInfo info;
    info.width = 1920;
    info.height = 1080;
    info.fps = 59.94;
    info.duration = 65400ms;
    EXPECT_EQ(editor_details_text(info), QStringLiteral("1920×1080 · 60 fps · 1:05"));
}

class EditorWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        std::string error;
        made_ =
            editor::testing::make_clip(*dir_ / "long.mp4",
                                       {.seconds = 2, .tones = {300, 1000}, .layout = {"mix", "game"}}, &error) &&
            editor::testing::make_clip(*dir_ / "short.mp4",
                                       {.video = "testsrc=size=160x120:rate=30", .seconds = 1, .tones = {500}}, &error);
        if (!made_) {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(made_);
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        EditorUiHooks hooks;
        hooks.clip_path_at = [](int row) -> std::optional<std::filesystem::path> {
            if (row == 0) return *dir_ / "long.mp4";
            if (row == 1) return *dir_ / "short.mp4";
            if (row == 2) return *dir_ / "missing.mp4";
            if (row == 3) return *dir_ / "long sound.mp4";
            if (row == 4) return *dir_ / "crowded.mp4";
            if (row == 5) return *dir_ / "many boxes.mp4";
            if (row == 6) return *dir_ / "crowded voice.mp4";
            if (row == 7) return *dir_ / "plain voice.mp4";
            return std::nullopt;
        };
        hooks.clip_title_at = [](int row) { return QStringLiteral("Clip %1").arg(row); };
        hooks.library_refresh = [this](ui::MainWindow&) { ++refreshes_; };
        hooks.show_notice = [this](ui::MainWindow&, const QString& text, int) { notices_.push_back(text); };
        editor_ui_init(*window_, hooks);
        overlay_ui_init(*window_, Placement{}, [this](ui::MainWindow&) { ++saves_; });
    }

    void TearDown() override {
        if (window_) {
            editor_stop(*window_);
        }
    }

    ui::MainWindowState& props() { return window_->props(); }

    bool open_row(int row) {
        props().open_in_editor(row);
        return wait_until([&] { return !props().editor_loading(); });
    }

    static inline TempDir* dir_ = nullptr;
    static inline bool made_ = false;
    std::unique_ptr<ui::MainWindow> window_;
    int refreshes_ = 0;
    int saves_ = 0;
    std::vector<QString> notices_;
};

TEST_F(EditorWindow, OpeningFillsTheEditorAndItsTracks) {
    props().open_in_editor(0);
    EXPECT_EQ(props().view_state(), 1);
    EXPECT_TRUE(props().editor_loading());
    EXPECT_EQ(props().editor_duration(), 1.0f);
    EXPECT_EQ(props().editor_out(), 1.0f);
    EXPECT_EQ(props().editor_clip_title(), "Clip 0");
    ASSERT_TRUE(wait_until([&] { return !props().editor_loading(); }));
    EXPECT_TRUE(props().editor_title().isEmpty()) << props().editor_title().toStdString();
    EXPECT_NEAR(props().editor_duration(), 2.0, 0.05);
    EXPECT_EQ(props().editor_out(), props().editor_duration());
    EXPECT_NEAR(props().editor_frame_step(), 1.0 / 30, 1e-6);
    EXPECT_EQ(props().editor_info(), QStringLiteral("320×240 · 30 fps · 0:02"));
    ASSERT_TRUE(wait_until([&] { return !props().editor_frame().isNull(); }));
    EXPECT_EQ(props().editor_frame().size(), QSize(320, 240));

    auto* model = props().editor_tracks();
    ASSERT_EQ(model->rowCount(), 1);  // the mix track is not a row
    const auto roles = model->roleNames();
    auto role = [&](const char* name) { return roles.key(name); };
    EXPECT_EQ(model->data(model->index(0, 0), role("label")).toString(), "Game audio");
    ASSERT_TRUE(wait_until([&] { return model->data(model->index(0, 0), role("waveform_ready")).toBool(); }));
    EXPECT_EQ(model->data(model->index(0, 0), role("waveform")).template value<QImage>().size(), QSize(1600, 72));
}

TEST_F(EditorWindow, ASecondClipBeforeTheFirstOpenedWins) {
    props().open_in_editor(0);
    props().open_in_editor(1);
    ASSERT_TRUE(wait_until([&] { return !props().editor_loading(); }));
    ASSERT_TRUE(wait_until([&] { return !props().editor_frame().isNull(); }));
    // Give the first clip's late reports their chance to arrive; they must be dropped.
    wait_until(
        [started = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - started > 500ms; });
    EXPECT_EQ(props().editor_clip_title(), "Clip 1");
    EXPECT_NEAR(props().editor_duration(), 1.0, 0.05);
    EXPECT_EQ(props().editor_frame().size(), QSize(160, 120));
}

// The CPU time the thread of this process of that name has had so far; none without such a thread.
std::optional<std::chrono::nanoseconds> thread_work(const std::string& name) {
    const auto found = galvony::testing::threads_named(name);
    return found.empty() ? std::nullopt : std::optional(found.front());
}

// The last count of work of that thread before it is gone, from `seen` on; none when it does not go.
std::optional<std::chrono::nanoseconds> work_until_gone(const std::string& name,
                                                        std::optional<std::chrono::nanoseconds> seen) {
    const bool gone = wait_until([&] {
        const auto now = thread_work(name);
        seen = now ? now : seen;
        return !now;
    });
    return gone ? seen : std::nullopt;
}

// The record of one participant who spoke for a moment: enough for the overlay to show.
Result<void> write_one_speaker(const std::filesystem::path& clip) {
    ClipVoice voice;
    voice.users = {{"1", "Ann", std::nullopt}};
    voice.speaking = {{0, 100, 500}};
    return clip_voice_write(clip, voice);
}

// A clip with a million 8-byte boxes in its moov (8 MB) costs its preview thread a good part of a second to open.
// Closing the editor once that thread has done 50 ms of work ends it within a small part of what the whole opening
// costs it, instead of reading on. Work is the preview thread's own CPU time, which a busy machine stretches in
// wall time but does not grow.
TEST_F(EditorWindow, ClosingWhileAClipOpensEndsItsOpening) {
    ASSERT_TRUE(galvony::testing::with_small_boxes_in_moov(*dir_ / "long.mp4", 1'000'000, *dir_ / "crowded.mp4"));
    const auto preview = [] { return thread_work("galvony-preview"); };
    ASSERT_TRUE(wait_until([&] { return !preview(); }));
    ASSERT_TRUE(open_row(4));
    const auto whole = preview();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(props().editor_title().isEmpty()) << props().editor_title().toStdString();
    props().editor_close();
    ASSERT_TRUE(wait_until([&] { return !preview(); }));

    props().open_in_editor(4);
    std::optional<std::chrono::nanoseconds> at_close;
    ASSERT_TRUE(wait_until([&] {
        at_close = preview();
        return at_close >= 50ms;
    }));
    ASSERT_TRUE(props().editor_loading());
    props().editor_close();
    const auto last = work_until_gone("galvony-preview", at_close);
    ASSERT_TRUE(last);
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_LT(*last - *at_close, *whole / 4)
        << ms(*last - *at_close) << " ms of work after the close; the whole opening " << ms(*whole) << " ms";
}

// A clip with two million 8-byte boxes at its top level before its moov (16 MB) and a who-was-talking record after
// it: every walk over its top-level boxes (for the record, the sound's layout, the moov) passes them all. None
// runs on the UI thread: opening the clip costs it no more than opening the same clip without the boxes, give or
// take a quarter of one walk for the record, measured on the same thread just before; the clip then opens with
// its overlay as any clip with a record does. Work is the UI thread's own CPU time, which a busy machine stretches
// in wall time but does not grow.
TEST_F(EditorWindow, AClipOfManyTopLevelBoxesOpensWithTheUiThreadFree) {
    const auto clip = *dir_ / "many boxes.mp4";
    ASSERT_TRUE(galvony::testing::with_small_boxes_before_moov(*dir_ / "long.mp4", 2'000'000, clip));
    ASSERT_TRUE(write_one_speaker(clip));
    const auto plain = *dir_ / "plain voice.mp4";
    std::filesystem::copy_file(*dir_ / "long.mp4", plain, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(write_one_speaker(plain));
    // The editor page and its lanes are made once, with the first clip opened.
    ASSERT_TRUE(open_row(0));
    ASSERT_FALSE(window_->overlay().has_voice());

    const auto ui_work_to_open = [&](int row) {
        const auto start = galvony::testing::thread_cpu_time();
        props().open_in_editor(row);
        return galvony::testing::thread_cpu_time() - start;
    };
    const auto plain_open = ui_work_to_open(7);
    ASSERT_TRUE(galvony::testing::wait_for([&] { return window_->overlay().preview_width() > 0; }, 60s));
    ASSERT_TRUE(open_row(0));

    const auto walk_start = galvony::testing::thread_cpu_time();
    ASSERT_TRUE(clip_voice_present(clip));
    const auto walk = galvony::testing::thread_cpu_time() - walk_start;
    const auto open = ui_work_to_open(5);
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_LT(open, plain_open + walk / 4) << ms(open) << " ms of work on the UI thread, " << ms(plain_open)
                                           << " ms without the boxes; one walk " << ms(walk) << " ms";

    // Its walks and parses take seconds beside a busy loop per core.
    ASSERT_TRUE(galvony::testing::wait_for([&] { return !props().editor_loading(); }, 60s));
    EXPECT_TRUE(props().editor_title().isEmpty()) << props().editor_title().toStdString();
    EXPECT_NEAR(props().editor_duration(), 2.0, 0.05);
    EXPECT_TRUE(window_->overlay().has_voice());
    EXPECT_TRUE(window_->overlay().enabled());
    ASSERT_TRUE(galvony::testing::wait_for([&] { return window_->overlay().preview_width() > 0; }, 60s));
}

// A clip with a million 8-byte boxes in its moov and a who-was-talking record: preparing its who's-talking data
// reads the clip's index, which costs "galvony-talking" a good part of a second. Leaving the editor once that
// thread has done 50 ms of work ends it within a small part of what the whole preparation costs it, instead of
// reading on for an editor that is gone. Work is the thread's own CPU time, which a busy machine stretches in wall
// time but does not grow.
TEST_F(EditorWindow, LeavingTheEditorEndsThePreparationOfItsOverlay) {
    const auto clip = *dir_ / "crowded voice.mp4";
    ASSERT_TRUE(galvony::testing::with_small_boxes_in_moov(*dir_ / "long.mp4", 1'000'000, clip));
    ASSERT_TRUE(write_one_speaker(clip));
    const auto talking = [] { return thread_work("galvony-talking"); };
    ASSERT_TRUE(wait_until([&] { return !talking(); }));

    // Once to the end: what the whole preparation costs.
    props().open_in_editor(6);
    std::optional<std::chrono::nanoseconds> whole;
    ASSERT_TRUE(galvony::testing::wait_for(
        [&] {
            if (const auto now = talking()) whole = now;
            return window_->overlay().preview_width() > 0;
        },
        60s));
    ASSERT_TRUE(whole) << "the preparation was never seen at work";
    props().editor_close();
    ASSERT_TRUE(wait_until([&] { return !talking(); }));

    props().open_in_editor(6);
    std::optional<std::chrono::nanoseconds> at_close;
    ASSERT_TRUE(galvony::testing::wait_for(
        [&] {
            at_close = talking();
            return at_close >= 50ms;
        },
        60s));
    props().editor_close();
    const auto last = work_until_gone("galvony-talking", at_close);
    ASSERT_TRUE(last) << "still preparing for an editor that was left";
    const auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
    EXPECT_LT(*last - *at_close, *whole / 4)
        << ms(*last - *at_close) << " ms of work after leaving; the whole preparation " << ms(*whole) << " ms";
    galvony::testing::settle(200ms);
    EXPECT_EQ(window_->overlay().preview_width(), 0.0f) << "nothing of it reached the library";
}

// A play of a quarter of a second whose range ends while the UI thread is busy: its stop report waits in the
// queue when the user seeks. The seek replaced the play, so the report of that play's end changes nothing: the
// playhead stays where the seek put it. (A machine slower than the wait to end the range gets the seek to the
// player first, which then reports nothing at all.)
TEST_F(EditorWindow, TheStopReportOfAPlayASeekReplacedChangesNothing) {
    ASSERT_TRUE(open_row(0));
    props().set_editor_in(1.0f);
    props().set_editor_out(1.25f);
    props().editor_toggle_play();
    ASSERT_TRUE(props().editor_playing());
    std::this_thread::sleep_for(1500ms);
    // As the timeline does: the playhead first, then the seek.
    props().set_editor_position(0.5f);
    props().editor_seek(0.5f);
    galvony::testing::settle(500ms);
    EXPECT_FALSE(props().editor_playing());
    EXPECT_EQ(props().editor_position(), 0.5f);

    // A play of its own still ends at its out-point.
    props().editor_toggle_play();
    EXPECT_EQ(props().editor_position(), 1.0f);
    ASSERT_TRUE(wait_until([&] { return !props().editor_playing(); }));
    EXPECT_EQ(props().editor_position(), 1.25f);
}

TEST_F(EditorWindow, PlayingStopsAtTheOutPoint) {
    ASSERT_TRUE(open_row(0));
    props().set_editor_in(1.5f);
    props().editor_toggle_play();
    EXPECT_TRUE(props().editor_playing());
    EXPECT_EQ(props().editor_position(), 1.5f);
    ASSERT_TRUE(wait_until([&] { return !props().editor_playing(); }));
    EXPECT_EQ(props().editor_position(), props().editor_out());

    // A pause by toggling, and no play while the export dialog is open.
    props().editor_toggle_play();
    EXPECT_TRUE(props().editor_playing());
    props().editor_toggle_play();
    EXPECT_FALSE(props().editor_playing());
    props().set_export_dialog_open(true);
    props().editor_toggle_play();
    EXPECT_FALSE(props().editor_playing());
}

TEST_F(EditorWindow, TrackVolumesReachThePlayerGains) {
    ASSERT_TRUE(open_row(0));
    EditorSession* session = editor_session_open();
    ASSERT_TRUE(session && session->player);
    const auto& gains = *session->player->gains;
    props().set_track_volume(0, false, 0.5f);
    EXPECT_EQ(gains.get(0), 0.5f);
    props().set_track_volume(0, true, 0.5f);
    EXPECT_EQ(gains.get(0), 0.0f);
    props().set_track_volume(1, false, -1.0f);
    EXPECT_EQ(gains.get(1), 0.0f);
    props().set_track_volume(-1, false, 0.7f);  // outside 0..7: nothing
    props().set_track_volume(8, false, 0.7f);
    for (std::size_t i = 2; i < editor::k_track_gain_count; ++i) {
        EXPECT_EQ(gains.get(i), 1.0f);
    }

    // The track rows write mute and volume back into their model, which an export reads.
    auto* model = props().editor_tracks();
    const auto roles = model->roleNames();
    const QModelIndex first = model->index(0, 0);
    EXPECT_TRUE(model->setData(first, true, roles.key("muted")));
    EXPECT_TRUE(model->setData(first, 0.25, roles.key("volume")));
    EXPECT_FALSE(model->setData(first, QStringLiteral("loud"), roles.key("volume")));
    EXPECT_FALSE(model->setData(first, QStringLiteral("Other"), roles.key("label")));
    EXPECT_TRUE(model->data(first, roles.key("muted")).toBool());
    EXPECT_EQ(model->data(first, roles.key("volume")).toFloat(), 0.25f);
    EXPECT_EQ(model->data(first, roles.key("label")).toString(), "Game audio");
}

TEST_F(EditorWindow, ClosingAndLeavingRespectExportsAndUploads) {
    ASSERT_TRUE(open_row(0));
    props().set_exporting(true);
    props().editor_close();
    EXPECT_EQ(props().view_state(), 1);
    props().set_exporting(false);
    window_->medal().set_upload_state(1);
    props().editor_close();
    EXPECT_EQ(props().view_state(), 1);

    // Leaving pauses; with the upload dialog open in a state other than uploading it closes.
    props().editor_toggle_play();  // refused while the dialog is open
    EXPECT_FALSE(props().editor_playing());
    window_->medal().set_upload_state(4);
    props().set_editor_playing(true);
    editor_leave(*window_);
    EXPECT_FALSE(props().editor_playing());
    EXPECT_EQ(props().view_state(), 1);
    window_->medal().set_upload_state(2);
    editor_leave(*window_);
    EXPECT_EQ(props().view_state(), 0);
    EXPECT_FALSE(editor_session_token_open());
    EXPECT_EQ(props().editor_frame(), QImage());
    EXPECT_EQ(refreshes_, 0);

    window_->medal().set_upload_state(0);
    ASSERT_TRUE(open_row(1));
    props().editor_close();
    EXPECT_EQ(props().view_state(), 0);
    EXPECT_EQ(refreshes_, 1);
}

TEST_F(EditorWindow, AClipThatDoesNotOpenShowsWhy) {
    ASSERT_TRUE(open_row(2));
    // The sink's own report of the failure may come before or after the open result; it never wins.
    wait_until(
        [started = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - started > 300ms; });
    EXPECT_TRUE(props().editor_title().startsWith("Could not open clip.\ncannot open "))
        << props().editor_title().toStdString();
    props().editor_toggle_play();  // no player: nothing plays
    EXPECT_FALSE(props().editor_playing());
    props().open_in_editor(99);  // no such row
    EXPECT_TRUE(props().editor_title().startsWith("Could not open clip."));
}

// A clip whose sound cannot be held opens with its pictures, and the preview says at once why it stays silent.
TEST_F(EditorWindow, SoundThatCannotBeHeldIsToldInThePreview) {
    std::string error;
    const auto path = *dir_ / "long sound.mp4";
    ASSERT_TRUE(editor::testing::make_long_clip(path, editor::testing::three_track_recipe(), 66, &error)) << error;
    editor::testing::DataLimit limit(256ull << 20);  // eleven minutes of three tracks want 380 MB
    ASSERT_TRUE(limit.active());
    ASSERT_TRUE(open_row(3));
    ASSERT_TRUE(wait_until([&] { return !props().editor_title().isEmpty(); }));
    EXPECT_EQ(props().editor_title().toStdString(),
              "cannot decode audio: not enough memory for the sound of " + path.string());
    ASSERT_TRUE(wait_until([&] { return !props().editor_frame().isNull(); }));
    EXPECT_NEAR(props().editor_duration(), 660, 1);
}

TEST_F(EditorWindow, OverlayPlacementIsLimited) {
    overlay_ui_init(*window_, Placement{1.5f, -0.2f, 3.0f}, nullptr);
    EXPECT_EQ(window_->overlay().x(), 1.0f);
    EXPECT_EQ(window_->overlay().y(), 0.0f);
    EXPECT_EQ(window_->overlay().scale(), 2.0f);
    overlay_ui_init(*window_, Placement{std::nanf(""), 0.25f, std::nanf("")}, [this](ui::MainWindow&) { ++saves_; });
    EXPECT_EQ(window_->overlay().x(), 0.0f);
    EXPECT_EQ(window_->overlay().scale(), 1.0f);
    window_->overlay().set_scale(9.0f);
    EXPECT_EQ(overlay_placement_to_settings(*window_), (Placement{0.0f, 0.25f, 2.0f}));
    window_->overlay().save_settings();
    EXPECT_EQ(saves_, 1);

    // Only a clip with who-was-talking data, with the overlay switched on, gives a placement.
    window_->overlay().set_has_voice(false);
    window_->overlay().set_enabled(true);
    EXPECT_FALSE(overlay_placement_from_ui(*window_));
    window_->overlay().set_has_voice(true);
    const auto placement = overlay_placement_from_ui(*window_);
    ASSERT_TRUE(placement);
    EXPECT_EQ(placement->data, nullptr);
    EXPECT_EQ(placement->position.scale, 2.0f);
    window_->overlay().set_enabled(false);
    EXPECT_FALSE(overlay_placement_from_ui(*window_));
}

TEST(OverlaySpeakingSet, PartsThatAlwaysShowTakeNoNumber) {
    using editor::OverlayInterval;
    using editor::OverlayItem;
    using std::chrono::milliseconds;
    const auto part = [](std::vector<OverlayInterval> intervals) {
        OverlayItem item;
        item.intervals = std::move(intervals);
        return item;
    };
    const auto always = [&] { return part({editor::k_overlay_always}); };
    const auto speaks = [&](int from_ms, int to_ms) {
        return part({OverlayInterval{milliseconds(from_ms), milliseconds(to_ms)}});
    };
    // An always-shown part first, then 65 numbered ones of which only the one at `speaker` speaks.
    const auto crowd = [&](std::size_t speaker) {
        std::vector<OverlayItem> items{always()};
        for (std::size_t i = 0; i < 65; ++i) items.push_back(i == speaker ? speaks(0, 1000) : speaks(5000, 6000));
        return items;
    };
    struct Case {
        const char* name;
        std::vector<OverlayItem> items;
        int at_ms;
        std::uint64_t bits;
    };
    const Case cases[] = {
        {"rows between the rings", {always(), speaks(1000, 3000), always(), speaks(2000, 5000)}, 2500, 0b11},
        {"only the second ring", {always(), speaks(1000, 3000), always(), speaks(2000, 5000)}, 4000, 0b10},
        {"nobody speaks", {always(), speaks(1000, 3000), always(), speaks(2000, 5000)}, 500, 0},
        {"always-shown parts alone", {always(), always()}, 500, 0},
        {"the 63rd numbered part", crowd(62), 500, std::uint64_t{1} << 62},
        {"the 64th numbered part", crowd(63), 500, std::uint64_t{1} << 63},
        {"the 65th shares the last bit", crowd(64), 500, std::uint64_t{1} << 63},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(overlay_speaking_set(c.items, milliseconds(c.at_ms)), c.bits) << c.name;
    }
}

TEST_F(EditorWindow, ThePreviewImageIsMadeOnlyWhenTheSpeakersOrTheScaleChange) {
    // A speaks during [1 s, 3 s), B during [2 s, 5 s).
    auto data = std::make_shared<editor::TalkingOverlayData>();
    data->names = {"A", "B"};
    data->speaking = {{0, 1000, 3000}, {1, 2000, 5000}};
    data->rows = {0, 1};
    data->avatars = {std::nullopt, std::nullopt};
    data->width = 1920;
    data->height = 1080;
    overlay_set_preview_data(data);
    ui::OverlayState& overlay = window_->overlay();
    int images = 0;
    QObject::connect(&overlay, &ui::OverlayState::preview_changed, &overlay, [&] { ++images; });

    // Each step moves the playhead the way playback does; the count is the images made by then.
    const std::pair<float, int> steps[] = {{0.5f, 1},  {1.0f, 2}, {2.5f, 3}, {2.9f, 3},
                                           {2.95f, 3}, {3.0f, 4}, {4.0f, 4}};
    for (const auto& [seconds, made] : steps) {
        props().set_editor_position(seconds);
        EXPECT_EQ(images, made) << seconds;
    }
    EXPECT_FALSE(overlay.preview().isNull());
    EXPECT_EQ(overlay.margin_x(), 20.0f / 1920.0f);

    // A new scale draws the parts again, so the same speakers get a new image at once.
    overlay.set_scale(1.5f);
    overlay.reset_preview();
    EXPECT_EQ(images, 5);
    props().set_editor_position(4.5f);
    EXPECT_EQ(images, 5);
}

}  // namespace
}  // namespace galvony
