// The export as the editor page drives it, on a real main window (offscreen): the dialog's properties at
// each end (cancelled, failed, done, and done while the window is hidden), what the exported file holds as
// ffmpeg reads it back, and the file shown in its folder by a file manager on the session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>

#include "clip_maker.h"
#include "data_limit.h"
#include "editor.h"
#include "editor_state.h"
#include "galvony/testing/fake_file_manager.h"
#include "galvony/testing/process.h"
#include "galvony/testing/qt_wait.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "ui_window.h"

namespace galvony {
namespace {

using galvony::testing::run_process;
using galvony::testing::TempDir;
using galvony::testing::wait_until;

constexpr double k_game_hz = 500;
constexpr double k_mic_hz = 1250;

// One sound stream of a file as a player presents it (ffmpeg honours the edit list): mono, 48 kHz.
std::vector<std::int16_t> decode_sound(const std::filesystem::path& file, int stream) {
    const auto run = run_process({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map",
                                  "0:a:" + std::to_string(stream), "-ac", "1", "-ar", "48000", "-f", "s16le", "-"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::int16_t> samples(run.out.size() / 2);
    std::memcpy(samples.data(), run.out.data(), samples.size() * 2);
    return samples;
}

// The amplitude of one frequency in the samples, as a fraction of full scale.
double tone_level(const std::vector<std::int16_t>& samples, double hz) {
    double re = 0;
    double im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return samples.empty() ? 0.0 : 2 * std::hypot(re, im) / static_cast<double>(samples.size()) / 32768;
}

int peak(const std::vector<std::int16_t>& samples) {
    int most = 0;
    for (const std::int16_t value : samples) {
        most = std::max(most, std::abs(int{value}));
    }
    return most;
}

std::size_t sound_streams(const std::filesystem::path& file) {
    const auto run = run_process({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=index",
                                  "-of", "csv=p=0", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
}

// `text` escaped with a backslash before each of `special`.
std::string escaped(std::string_view text, std::string_view special) {
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// The time of the first frame whose mean brightness is over half.
double first_bright_frame(const std::filesystem::path& file) {
    // The path is an option's value inside a filter graph, escaped for each of the two in turn.
    const std::string source = escaped(escaped(file.string(), "\\':"), "\\'[],;");
    const auto run =
        run_process({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie=" + source + ",signalstats", "-show_entries",
                     "frame=pts_time:frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma != std::string::npos && std::stod(line.substr(comma + 1)) > 128) {
            return std::stod(line.substr(0, comma));
        }
    }
    return -1;
}

std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class ExportBridge : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new TempDir;
        std::string error;
        // The mix track first, as the recorder writes it; the editor shows game and mic.
        made_ = editor::testing::make_clip(*fixtures_ / "tracks.mp4",
                                           {.video = "testsrc=size=160x120:rate=30",
                                            .seconds = 3,
                                            .tones = {300, k_game_hz, k_mic_hz},
                                            .layout = {"mix", "game", "mic"}},
                                           &error);
        // Black until the whole picture turns white at 1.0 s, silent until a tone starts at the same instant.
        const auto flash = run_process(
            {"ffmpeg",
             "-nostdin",
             "-y",
             "-v",
             "error",
             "-f",
             "lavfi",
             "-i",
             "color=c=black:size=160x120:rate=60:d=2,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='gte(t,1)'",
             "-f",
             "lavfi",
             "-i",
             "aevalsrc='if(gte(t,1),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo:d=2",
             "-c:v",
             "libx264",
             "-preset",
             "ultrafast",
             "-pix_fmt",
             "yuv420p",
             "-bf",
             "0",
             "-c:a",
             "aac",
             (*fixtures_ / "flash.mp4").string()});
        made_ = made_ && flash.exit_code == 0;
        if (!made_) {
            std::fprintf(stderr, "%s%s\n", error.c_str(), flash.err.c_str());
        }
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(made_);
        // Each test exports into a folder of its own.
        for (const char* name : {"tracks.mp4", "flash.mp4"}) {
            std::filesystem::copy_file(*fixtures_ / name, dir_ / name);
        }
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        EditorUiHooks hooks;
        hooks.clip_path_at = [this](int row) -> std::optional<std::filesystem::path> {
            if (row == 0) return dir_ / "tracks.mp4";
            if (row == 1) return dir_ / "flash.mp4";
            if (row == 2) return dir_ / "long.mp4";
            return std::nullopt;
        };
        hooks.clip_title_at = [](int row) { return QStringLiteral("Clip %1").arg(row); };
        hooks.library_refresh = [](ui::MainWindow&) {};
        hooks.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices_.emplace_back(text, kind);
        };
        editor_ui_init(*window_, hooks);
        overlay_ui_init(*window_, Placement{}, nullptr);
    }

    void TearDown() override {
        if (window_) {
            editor_stop(*window_);
        }
    }

    ui::MainWindowState& props() { return window_->props(); }

    void open(int row) {
        props().open_in_editor(row);
        ASSERT_TRUE(wait_until([&] { return !props().editor_loading() && editor_session_token_open(); }));
        ASSERT_TRUE(props().editor_title().indexOf("Could not open") < 0) << props().editor_title().toStdString();
    }

    void set_row(int row, bool muted, double volume) {
        auto* model = props().editor_tracks();
        const auto roles = model->roleNames();
        ASSERT_TRUE(model->setData(model->index(row, 0), muted, roles.key("muted")));
        ASSERT_TRUE(model->setData(model->index(row, 0), volume, roles.key("volume")));
    }

    // Opens the dialog, starts the export and waits for its end.
    std::filesystem::path export_and_wait(bool separate) {
        props().export_open();
        props().export_start(separate);
        EXPECT_TRUE(props().exporting());
        EXPECT_TRUE(wait_until([&] { return !props().exporting(); }));
        return props().export_path().toStdString();
    }

    TempDir dir_;
    std::unique_ptr<ui::MainWindow> window_;
    std::vector<std::pair<QString, int>> notices_;
    static inline TempDir* fixtures_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(ExportBridge, MixedOrSeparateTracksWithMutesAndVolumes) {
    window_->show();
    open(0);
    const auto source_game = decode_sound(dir_ / "tracks.mp4", 1);
    const double source_level = tone_level(source_game, k_game_hz);
    ASSERT_GT(source_level, 0.05);

    struct Case {
        const char* name;
        bool separate;
        bool mic_muted;
        double game_volume;
        std::vector<std::pair<double, double>> levels;  // per output stream: game and mic tone, of the source's
    } cases[] = {
        {"mixed", false, false, 1.0, {{1.0, 1.0}}},
        {"separate", true, false, 1.0, {{1.0, 0.0}, {0.0, 1.0}}},
        {"separate, mic muted, game at half", true, true, 0.5, {{0.5, 0.0}, {0.0, 0.0}}},
        {"mixed, mic muted", false, true, 1.0, {{1.0, 0.0}}},
    };
    for (const Case& c : cases) {
        set_row(0, false, c.game_volume);
        set_row(1, c.mic_muted, 1.0);
        const auto out = export_and_wait(c.separate);
        EXPECT_TRUE(props().exported()) << c.name << ": " << props().export_message().toStdString();
        EXPECT_EQ(props().export_progress(), 1.0f) << c.name;
        ASSERT_EQ(sound_streams(out), c.levels.size()) << c.name;
        for (std::size_t stream = 0; stream < c.levels.size(); ++stream) {
            const auto sound = decode_sound(out, static_cast<int>(stream));
            const auto [game, mic] = c.levels[stream];
            EXPECT_NEAR(tone_level(sound, k_game_hz) / source_level, game, 0.05) << c.name << " stream " << stream;
            EXPECT_NEAR(tone_level(sound, k_mic_hz) / source_level, mic, 0.05) << c.name << " stream " << stream;
            if (game == 0 && mic == 0) {
                EXPECT_LT(peak(sound), 8) << c.name << ": a muted track is silent";
            }
        }
        std::filesystem::remove(out);
    }
}

TEST_F(ExportBridge, CancelClosesTheDialogAndLeavesNoFile) {
    window_->show();
    open(0);
    props().export_open();
    props().export_start(false);
    props().export_cancel();
    ASSERT_TRUE(wait_until([&] { return !props().exporting(); }));
    EXPECT_FALSE(props().export_dialog_open());
    EXPECT_FALSE(props().exported());
    EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"flash.mp4", "tracks.mp4"}));
}

TEST_F(ExportBridge, AFailureShowsWhyAndLeavesNoFile) {
    window_->show();
    open(0);
    std::filesystem::remove(dir_ / "tracks.mp4");  // gone before the export reads it
    export_and_wait(false);
    EXPECT_TRUE(props().export_dialog_open());
    EXPECT_FALSE(props().exported());
    EXPECT_TRUE(props().export_message().startsWith(
        QString::fromStdString("Export failed: cannot open " + (dir_ / "tracks.mp4").string())))
        << props().export_message().toStdString();
    EXPECT_EQ(folder_names(dir_.path()), (std::vector<std::string>{"flash.mp4"}));
}

TEST_F(ExportBridge, DoneShowsTheFileInItsFolder) {
    galvony::testing::FakeFileManager file_manager("org.freedesktop.FileManager1");
    ASSERT_TRUE(file_manager.owned());
    window_->show();
    open(0);
    const auto out = export_and_wait(false);
    EXPECT_TRUE(props().exported());
    EXPECT_TRUE(props().export_dialog_open());
    EXPECT_EQ(out, dir_ / "tracks edit.mp4");
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    props().show_exported_in_folder();
    gchar* uri = g_filename_to_uri(out.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(file_manager.wait_shown(1), std::vector<std::string>{uri});
    g_free(uri);
}

TEST_F(ExportBridge, WhileHiddenTheEndIsANoticeAndTheEditorCloses) {
    struct Case {
        const char* name;
        bool cancel;
        bool remove_clip;
        std::vector<std::pair<QString, int>> notices;
        std::vector<std::string> files;
    } cases[] = {
        {"done", false, false, {{"Exported", 0}}, {"flash.mp4", "tracks edit.mp4", "tracks.mp4"}},
        {"cancelled", true, false, {}, {"flash.mp4", "tracks.mp4"}},
        {"failed",
         false,
         true,
         {{"Export failed: cannot open " + QString::fromStdString((dir_ / "tracks.mp4").string()), 2}},
         {"flash.mp4"}},
    };
    for (const Case& c : cases) {
        notices_.clear();
        open(0);
        ASSERT_FALSE(window_->is_shown());
        if (c.remove_clip) {
            std::filesystem::remove(dir_ / "tracks.mp4");
        }
        props().export_open();
        props().export_start(false);
        if (c.cancel) {
            props().export_cancel();
        }
        ASSERT_TRUE(wait_until([&] { return !props().exporting(); })) << c.name;
        ASSERT_EQ(notices_.size(), c.notices.size()) << c.name;
        for (std::size_t i = 0; i < c.notices.size(); ++i) {
            EXPECT_TRUE(notices_[i].first.startsWith(c.notices[i].first))
                << c.name << ": " << notices_[i].first.toStdString();
            EXPECT_EQ(notices_[i].second, c.notices[i].second) << c.name;
        }
        EXPECT_EQ(props().view_state(), 0) << c.name;
        EXPECT_FALSE(editor_session_token_open()) << c.name;
        EXPECT_FALSE(props().export_dialog_open()) << c.name;
        EXPECT_EQ(folder_names(dir_.path()), c.files) << c.name;
        std::filesystem::remove(dir_ / "tracks edit.mp4");
    }
}

TEST_F(ExportBridge, TheEndOfAnExportOfAnEarlierOpeningStillEndsTheExport) {
    window_->show();
    open(0);
    props().export_open();
    props().export_start(false);
    ASSERT_TRUE(props().exporting());
    // The clip is left and another opened while its export runs: the end comes for an opening that
    // is gone, and must not leave the window waiting for an export for good.
    editor_stop(*window_);
    open(1);
    EXPECT_TRUE(wait_until([&] { return !props().exporting(); }));
    EXPECT_FALSE(props().exported()) << "nothing of the other opening is claimed done";
    EXPECT_EQ(props().export_progress(), 0.0f);
}

TEST_F(ExportBridge, TheToneLinesUpWithTheFlash) {
    window_->show();
    open(1);
    props().set_editor_in(0.4f);
    props().set_editor_out(1.8f);
    const auto out = export_and_wait(false);
    ASSERT_TRUE(props().exported()) << props().export_message().toStdString();
    const double flash = first_bright_frame(out);
    EXPECT_NEAR(flash, 0.6, 1.0 / 60);
    const auto sound = decode_sound(out, 0);
    const auto onset = std::find_if(sound.begin(), sound.end(), [](std::int16_t v) { return std::abs(v) > 4000; });
    ASSERT_NE(onset, sound.end());
    const double tone = static_cast<double>(onset - sound.begin()) / 48000;
    RecordProperty("tone_after_flash_ms", std::to_string((tone - flash) * 1000));
    EXPECT_NEAR(tone, flash, 0.025);
}

// The editor holds a clip's sound once: an export from it reads the sound the player decoded. Thirty minutes of three
// tracks hold a gigabyte; once the waveforms are in, the process may take only half the sound more, and the export
// of a stretch from the middle succeeds within it, its resident peak too. Decoding the sound again would want it all
// twice.
TEST_F(ExportBridge, AnExportReadsTheSoundTheEditorHolds) {
    std::string error;
    ASSERT_TRUE(editor::testing::make_long_clip(dir_ / "long.mp4", editor::testing::three_track_recipe(), 180, &error))
        << error;
    constexpr std::uint64_t sound_bytes = 3ull * 1800 * 48000 * 4;
    window_->show();
    open(2);
    const auto waveforms_in = [&] {
        auto* rows = props().editor_tracks();
        if (!rows || rows->rowCount() != 3) return false;
        const int ready = rows->roleNames().key("waveform_ready");
        for (int row = 0; row < 3; ++row) {
            if (!rows->data(rows->index(row, 0), ready).toBool()) return false;
        }
        return true;
    };
    // A gigabyte of sound takes seconds to decode, and many more on a starved machine.
    ASSERT_TRUE(galvony::testing::wait_for(waveforms_in, std::chrono::minutes(2)));
    props().set_editor_in(900.0f);
    props().set_editor_out(903.0f);
    const std::uint64_t resident = process_status_bytes("VmRSS").value_or(0);
    {
        editor::testing::DataLimit limit(sound_bytes / 2);
        ASSERT_TRUE(limit.active());
        props().export_open();
        props().export_start(false);
        ASSERT_TRUE(galvony::testing::wait_for([&] { return !props().exporting(); }, std::chrono::minutes(1)));
    }
    ASSERT_TRUE(props().exported()) << props().export_message().toStdString();
    const std::uint64_t peak = process_status_bytes("VmHWM").value_or(0);
    EXPECT_LT(peak, resident + sound_bytes / 2) << "resident " << (resident >> 20) << " MB before the export";
    const auto sound = decode_sound(dir_ / "long edit.mp4", 0);
    EXPECT_NEAR(static_cast<double>(sound.size()) / 48000, 3.0, 0.05);
    EXPECT_GT(tone_level(sound, 440), 0.05);
}

}  // namespace
}  // namespace galvony
