// Recording control end to end, as the program wires it: the real engine on a private X server, the
// test world's PulseAudio, keys pressed with xdotool, clips read back with ffprobe, and the chime
// recorded from the output's monitor.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

#include "galvony/testing/clip_frames.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "hotkey_state.h"
#include "private_display.h"
#include "recording_ui.h"
#include "ui_window.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Notice {
    QString text;
    int kind = 0;
};

// Lets the event loop run until the condition holds or the time is up.
template <class Predicate>
bool pump_until(Predicate predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void pump_for(std::chrono::milliseconds how_long) {
    pump_until([] { return false; }, how_long);
}

void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(testing::run_process(argv).exit_code, 0);
}

fs::path clips_dir() { return fs::path(std::getenv("HOME")) / "Videos" / "Galvony"; }

std::vector<fs::path> clips() {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(clips_dir(), error)) {
        if (entry.path().extension() == ".mp4") found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// "codec_type,codec_name" of every stream, and the container's duration.
struct Probe {
    std::vector<std::string> streams;
    double duration = 0;
    std::string video_size;
};

Probe probe(const fs::path& clip) {
    Probe result;
    auto streams = testing::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0", clip.string()});
    std::istringstream lines(streams.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) result.streams.push_back(line);
    }
    auto format = testing::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", clip.string()});
    result.duration = std::atof(format.out.c_str());
    auto size = testing::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0:s=x", clip.string()});
    result.video_size = size.out.substr(0, size.out.find('\n'));
    return result;
}

// The loudest 50 ms of a tone in a mono 16-bit WAV file, as an amplitude.
double loudest_tone(const fs::path& wav, double frequency) {
    const std::string bytes = testing::read_file(wav);
    const auto data = bytes.find("data");
    if (data == std::string::npos) return 0;
    const std::size_t first = data + 8;
    const std::size_t count = (bytes.size() - first) / 2;
    std::vector<double> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t value;
        std::memcpy(&value, bytes.data() + first + 2 * i, 2);
        samples[i] = value;
    }
    const std::size_t window = 2205;
    const double omega = 2.0 * std::numbers::pi * frequency / 44100.0;
    double loudest = 0;
    for (std::size_t start = 0; start + window <= count; start += window / 2) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = start; i < start + window; ++i) {
            const double s = samples[i] + 2.0 * std::cos(omega) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(omega) * s1 * s2;
        loudest = std::max(loudest, 2.0 * std::sqrt(power) / static_cast<double>(window));
    }
    return loudest;
}

bool display_ready = false;

class RecordingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::have_env("DISPLAY") || !testing::have_env("XDG_RUNTIME_DIR")) {
            GTEST_SKIP() << "no DISPLAY or PulseAudio: run under scripts/test-env";
        }
        ASSERT_TRUE(display_ready) << "Xvfb did not start";
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        window_->show();
        hooks_.show_status = [this](ui::MainWindow&, const RecordingStatus& status) { statuses_.push_back(status); };
        hooks_.show_notice = [this](ui::MainWindow&, const QString& text, int kind) {
            notices_.push_back({text, kind});
        };
    }

    void TearDown() override {
        // Not recording_ui_stop: its wait for the save lock lets no later save in this process start.
        if (recording_) recording_stop(*recording_);
        hotkey_ui_teardown();
        recording_.reset();
        window_.reset();
        std::error_code error;
        fs::remove_all(clips_dir(), error);
    }

    void start(const Settings& settings) {
        auto recording = recording_ui_start(*window_, settings, hooks_);
        ASSERT_TRUE(recording) << recording.error().text();
        recording_ = std::move(*recording);
        install_apply_settings(*window_, recording_);
        auto warning = hotkey_ui_init(*window_, settings.hotkey, recording_, hooks_);
        ASSERT_TRUE(warning) << warning.error().text();
        EXPECT_EQ(*warning, std::nullopt);
    }

    bool status_is(const RecordingStatus& wanted, std::chrono::milliseconds timeout = 15s) {
        return pump_until([&] { return !statuses_.empty() && statuses_.back() == wanted; }, timeout);
    }

    // Presses the keys and waits for the save's notice.
    std::optional<Notice> save_with(const std::string& combination) {
        const std::size_t before = notices_.size();
        keys({"key", combination});
        if (!pump_until([&] { return notices_.size() > before; }, 30s)) return std::nullopt;
        return notices_.back();
    }

    std::unique_ptr<ui::MainWindow> window_;
    SharedRecording recording_;
    RecordingUiHooks hooks_;
    std::vector<RecordingStatus> statuses_;
    std::vector<Notice> notices_;
};

TEST_F(RecordingEndToEnd, TheHotkeySavesTheDesktopWithSoundAndTheChime) {
    start(Settings{});
    ASSERT_TRUE(status_is(RecordingStatus::recording("Desktop")));
    EXPECT_EQ(window_->props().hotkey_text(), "F8");
    pump_for(2500ms);

    testing::TempDir dir;
    const fs::path heard = dir / "output.wav";
    testing::Child recorder({"parecord", "--device=galvony_out.monitor", "--file-format=wav", "--format=s16le",
                             "--rate=44100", "--channels=1", heard.string()});
    // Listening before the press: on a loaded machine parecord may take seconds to connect.
    const auto recorded_bytes = [&] {
        std::error_code error;
        const auto size = fs::file_size(heard, error);
        return error ? std::uintmax_t{0} : size;
    };
    ASSERT_TRUE(pump_until([&] { return recorded_bytes() > 44100; }, 20s)) << "parecord records nothing";
    auto notice = save_with("F8");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Clip saved");
    EXPECT_EQ(notice->kind, 0);
    pump_until([&] { return loudest_tone(heard, 1318.5) > 1000.0; }, 10s);
    recorder.stop(SIGINT);

    const auto saved = clips();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(saved[0].filename().string(), std::regex(R"(Galvony \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4)")))
        << saved[0];
    const Probe clip = probe(saved[0]);
    EXPECT_EQ(clip.streams.front(), "h264,video");
    EXPECT_GE(std::count(clip.streams.begin(), clip.streams.end(), "aac,audio"), 1);
    EXPECT_GT(clip.duration, 1.0);
    EXPECT_LT(clip.duration, 31.0);
    // The chime's first note, well above the quiet of a null sink.
    EXPECT_GT(loudest_tone(heard, 1318.5), 1000.0);

    // The picker: Ctrl+Shift+F9 is registered, kept in the settings file and saves the next clip.
    window_->props().set_hotkey_picking(true);
    window_->props().suspend_hotkey();
    window_->props().hotkey_captured(QString(QChar(0xF70C)), true, false, true, false);
    EXPECT_FALSE(window_->props().hotkey_picking());
    EXPECT_EQ(window_->props().hotkey_text(), "Ctrl+Shift+F9");
    const auto settings_file = fs::path(std::getenv("XDG_CONFIG_HOME")) / "Galvony" / "settings.json";
    EXPECT_NE(testing::read_file(settings_file).find("\"hotkey\": \"Ctrl+Shift+F9\""), std::string::npos);
    pump_for(1100ms);  // a clip of another second
    notice = save_with("ctrl+shift+F9");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Clip saved");
    EXPECT_EQ(clips().size(), 2u);
}

TEST_F(RecordingEndToEnd, ANewFrameRateRestartsCaptureAndANewLengthDoesNot) {
    start(Settings{});
    ASSERT_TRUE(status_is(RecordingStatus::recording("Desktop")));
    // Only weak references: a held recorder makes a restart wait for it, as it does for a save.
    std::weak_ptr<core::Recorder> first = recorder_handle_get(*recording_);
    ASSERT_FALSE(first.expired());
    EXPECT_EQ(first.lock()->fps(), 60u);

    Settings settings;
    settings.fps = 30;
    recording_->send(RecordingOptions::apply(settings));
    ASSERT_TRUE(pump_until([&] { return first.expired() && recorder_handle_get(*recording_); }, 10s));
    std::weak_ptr<core::Recorder> second = recorder_handle_get(*recording_);
    EXPECT_EQ(second.lock()->fps(), 30u);

    settings.clip_seconds = 15;
    recording_->send(RecordingOptions::apply(settings));
    ASSERT_TRUE(pump_until([&] { return second.lock()->shared()->replay.lock()->replay_length == 15s; }, 5s));
    EXPECT_EQ(recorder_handle_get(*recording_), second.lock());
}

TEST_F(RecordingEndToEnd, WithoutAGameNothingIsSavedAndAGameIsRecordedUnderItsName) {
    Settings settings;
    settings.pause_when_not_gaming = true;
    start(settings);
    ASSERT_TRUE(status_is(RecordingStatus::waiting()));
    auto notice = save_with("F8");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "No game detected");
    EXPECT_EQ(notice->kind, 1);
    EXPECT_TRUE(clips().empty());

    testing::Child game({GALVONY_FAKE_GAME, "320", "240"});
    ASSERT_TRUE(game.read_line(5s).value_or("").starts_with("ready"));
    ASSERT_TRUE(status_is(RecordingStatus::recording("Desktop")));
    pump_for(1500ms);
    notice = save_with("F8");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Clip saved");
    auto saved = clips();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].filename().string().starts_with("Fake Game 20")) << saved[0];

    // Game mode records the game's own window, under its name.
    settings.capture = CaptureMode::game;
    recording_->send(RecordingOptions::apply(settings));
    ASSERT_TRUE(status_is(RecordingStatus::recording("Fake Game")));
    pump_for(1500ms);
    notice = save_with("F8");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Clip saved");
    saved = clips();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(probe(saved[1]).video_size, "320x240");

    game.stop(SIGTERM);
    EXPECT_TRUE(status_is(RecordingStatus::waiting()));
}

// A game's window made on a connection of the test's own, so that the very id can be made again: the
// server hands a closed window's id to the next window made, and a game that restarts itself within a
// second gets its old id back. _NET_WM_PID names the game process that owns it.
class GameWindow {
public:
    GameWindow(std::uint16_t width, std::uint16_t height)
        : connection_(xcb_connect(nullptr, nullptr)), width_(width), height_(height) {
        if (xcb_connection_has_error(connection_)) return;
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        id_ = xcb_generate_id(connection_);
        pid_atom_ = atom("_NET_WM_PID");
    }
    ~GameWindow() { xcb_disconnect(connection_); }
    GameWindow(const GameWindow&) = delete;
    GameWindow& operator=(const GameWindow&) = delete;

    // Shows the window for the owner; a shown one is closed and made again under the same id, in one
    // step that no other client sees between.
    bool show_for(pid_t owner) {
        if (!screen_ || pid_atom_ == XCB_ATOM_NONE) return false;
        xcb_grab_server(connection_);
        if (shown_) xcb_destroy_window(connection_, id_);
        const std::uint32_t values[] = {screen_->white_pixel};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen_->root, 0, 0, width_, height_, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL, values);
        const auto pid = static_cast<std::uint32_t>(owner);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, pid_atom_, XCB_ATOM_CARDINAL, 32, 1, &pid);
        static const char wm_class[] = "fakegame\0FakeGame";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wm_class, wm_class);
        xcb_map_window(connection_, id_);
        xcb_ungrab_server(connection_);
        shown_ = true;
        // A round trip: the server has done all of it before the test goes on.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return !xcb_connection_has_error(connection_);
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return value;
    }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    std::uint16_t width_;
    std::uint16_t height_;
    xcb_window_t id_ = 0;
    xcb_atom_t pid_atom_ = XCB_ATOM_NONE;
    bool shown_ = false;
};

TEST_F(RecordingEndToEnd, AGameThatRestartsItselfIsRecordedAgainUnderItsOldWindowId) {
    Settings settings;
    settings.capture = CaptureMode::game;
    start(settings);
    ASSERT_TRUE(status_is(RecordingStatus::waiting()));

    // The game's process; its own window is too small to count, the game's window is made apart.
    testing::Child first({GALVONY_FAKE_GAME, "1", "1"});
    ASSERT_TRUE(first.read_line(5s).value_or("").starts_with("ready"));
    GameWindow window(320, 240);
    ASSERT_TRUE(window.show_for(first.pid()));
    ASSERT_TRUE(status_is(RecordingStatus::recording("Fake Game")));
    std::weak_ptr<core::Recorder> recorded = recorder_handle_get(*recording_);
    // The window, not the screen: its size.
    ASSERT_EQ(recorded.lock()->width(), 320u);

    // It restarts: a new process, whose window comes back under the old id before any look could
    // have found the id gone.
    testing::Child second({GALVONY_FAKE_GAME, "1", "1"});
    ASSERT_TRUE(second.read_line(5s).value_or("").starts_with("ready"));
    ASSERT_TRUE(window.show_for(second.pid()));
    first.stop(SIGTERM);
    ASSERT_TRUE(pump_until([&] { return recorded.expired() && recorder_handle_get(*recording_); }, 15s))
        << "the new window is never recorded";
    EXPECT_EQ(recorder_handle_get(*recording_)->width(), 320u);
    EXPECT_TRUE(status_is(RecordingStatus::recording("Fake Game")));

    pump_for(1500ms);
    const auto notice = save_with("F8");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text, "Clip saved");
    const auto saved = clips();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(probe(saved[0]).video_size, "320x240");
}

// What a game does when it goes full screen at another resolution: a RandR mode switch of the output.
bool xrandr(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = testing::run_process(argv);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.exit_code == 0;
}

fs::path newest_clip() {
    const auto saved = clips();
    if (saved.empty()) return {};
    return *std::max_element(saved.begin(), saved.end(), [](const auto& a, const auto& b) {
        return fs::last_write_time(a) < fs::last_write_time(b);
    });
}

// A game switching mode at launch or on alt-tab: the buffer from before the switch is what a user saves
// right after it. The 4:3 mode lands in the recorder's 16:9 pictures between black bars, so each picture
// of a clip tells on which side of a switch it was grabbed.
TEST_F(RecordingEndToEnd, AModeSwitchKeepsTheBufferAndTheRecordersSize) {
    ASSERT_TRUE(xrandr({"--newmode", "800x600", "40.00", "800", "840", "968", "1056", "600", "601", "605", "628"}));
    ASSERT_TRUE(xrandr({"--addmode", "screen", "800x600"}));
    // The later tests of this program expect the screen it started with.
    struct Restore {
        ~Restore() { xrandr({"--output", "screen", "--mode", "1280x720"}); }
    } restore;
    // A picture that keeps changing, so a frozen capture shows as a gap and not as a still screen.
    std::atomic<bool> painting{true};
    std::promise<void> first_painted;
    std::thread painter([&] {
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        for (std::uint32_t i = 0; painting.load(); ++i) {
            const std::uint32_t colour = i % 2 ? 0x204080 : 0x806020;
            xcb_change_window_attributes(connection, root, XCB_CW_BACK_PIXEL, &colour);
            xcb_clear_area(connection, 0, root, 0, 0, 0, 0);
            xcb_flush(connection);
            if (i == 0) {
                // A round trip, so the server has painted before the recorder's first grab; a black
                // first picture would read as one with bars.
                std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
                first_painted.set_value();
            }
            std::this_thread::sleep_for(30ms);
        }
        xcb_disconnect(connection);
    });
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag.store(false);
            thread.join();
        }
    } join{painting, painter};
    first_painted.get_future().wait();
    start(Settings{});
    ASSERT_TRUE(status_is(RecordingStatus::recording("Desktop")));
    // Only a weak reference: holding the recorder would be a save in progress.
    const std::weak_ptr<core::Recorder> recorder = recorder_handle_get(*recording_);
    ASSERT_FALSE(recorder.expired());
    const auto began = std::chrono::steady_clock::now();
    pump_for(2500ms);

    auto seconds_since = [](std::chrono::steady_clock::time_point then) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    };
    auto save_and_read = [&](const char* what) {
        SCOPED_TRACE(what);
        const auto notice = save_with("F8");
        EXPECT_TRUE(notice && notice->text == "Clip saved") << (notice ? notice->text.toStdString() : "no notice");
        const fs::path clip = newest_clip();
        EXPECT_EQ(probe(clip).video_size, "1280x720");
        const auto frames = testing::clip_frames(clip);
        EXPECT_FALSE(frames.empty());
        const auto other = std::find_if(frames.begin(), frames.end(),
                                        [](const auto& frame) { return frame.width != 1280 || frame.height != 720; });
        EXPECT_TRUE(other == frames.end())
            << "one size in one video track: " << other->width << "x" << other->height << " at " << other->time;
        // Thirty changes a second, fewer on a busy machine; a frozen picture would be sent once a second. The
        // first gap is the encoder warming up.
        for (std::size_t i = 2; i < frames.size(); ++i) {
            EXPECT_LT(frames[i].time - frames[i - 1].time, 0.5) << "at " << frames[i].time;
        }
        return testing::edge_runs(frames);
    };

    // Smaller: F8 a few seconds later gives one clip of the seconds before the switch and after it.
    const auto before = seconds_since(began);
    const auto smaller = std::chrono::steady_clock::now();
    ASSERT_TRUE(xrandr({"--output", "screen", "--mode", "800x600"}));
    pump_for(3000ms);
    const auto after = seconds_since(smaller);
    auto runs = save_and_read("after the switch to 800x600");
    EXPECT_EQ(recorder_handle_get(*recording_), recorder.lock()) << "a new recorder took over";
    ASSERT_EQ(runs.size(), 2u) << testing::describe(runs);
    EXPECT_FALSE(runs[0].bars);
    EXPECT_TRUE(runs[1].bars);
    EXPECT_GT(runs[0].to - runs[0].from, before - 0.7) << testing::describe(runs);
    EXPECT_GT(runs[1].to - runs[1].from, after - 0.7) << testing::describe(runs);
    pump_for(1000ms);  // the next clip's name falls in another second

    // Back to the size it started at: the next clip holds all three stretches.
    ASSERT_TRUE(xrandr({"--output", "screen", "--mode", "1280x720"}));
    pump_for(2000ms);
    runs = save_and_read("after the switch back to 1280x720");
    EXPECT_EQ(recorder_handle_get(*recording_), recorder.lock()) << "a new recorder took over";
    ASSERT_EQ(runs.size(), 3u) << testing::describe(runs);
    EXPECT_FALSE(runs[0].bars);
    EXPECT_TRUE(runs[1].bars);
    EXPECT_FALSE(runs[2].bars);
    EXPECT_GT(runs[2].to - runs[2].from, 1.3) << testing::describe(runs);
    // Nothing the user would take for an outage.
    for (const auto& status : statuses_) EXPECT_EQ(status, RecordingStatus::recording("Desktop"));
}

}  // namespace
}  // namespace galvony

int main(int argc, char** argv) {
    // A world of this program's own: its clips, settings and list of games, and an X server whose
    // keys and windows no other test touches. PulseAudio stays the test world's.
    galvony::testing::TempDir home;
    std::unique_ptr<galvony::testing::PrivateDisplay> display;
    if (galvony::testing::have_env("DISPLAY")) {
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const auto path = home / name;
            std::filesystem::create_directories(path);
            setenv(name, path.c_str(), 1);
        }
        // A fresh list of games, so nothing asks the network for a newer one.
        const auto games = home / "XDG_DATA_HOME" / "Galvony" / "games.json";
        std::filesystem::create_directories(games.parent_path());
        galvony::testing::write_file(games, R"([{"name":"Fake Game","exes":["fakegame"],"steam":[],"id":"1"}])");
        display = std::make_unique<galvony::testing::PrivateDisplay>();
        galvony::display_ready = display->ready();
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
