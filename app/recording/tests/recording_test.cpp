// The lifecycle thread against real Recorders built around idle parts, with the game world scripted.

#include "recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "galvony/testing/temp_dir.h"
#include "recording_fakes.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using Kind = RecordingStatus::Kind;

// Statuses as the callback saw them, and a way to wait for one.
class StatusLog {
public:
    // The returned function keeps a pointer to this log, so the log has to outlive the control it
    // is given to.
    RecordingStatusCallback callback() {
        return [this](const RecordingStatus& status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            changed_.notify_all();
        };
    }
    // Looks only at the newest status: one that was already replaced is missed, and one that is
    // already there returns at once. To see the same status a second time, a test must first wait
    // for the one in between.
    bool wait_for(const RecordingStatus& wanted, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !statuses_.empty() && statuses_.back() == wanted; });
    }
    std::vector<RecordingStatus> all() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordingStatus> statuses_;
};

// Which game runs in which window, as detection and the window check see it.
class GameWorld {
public:
    // A game's window; an id that is open already is handed to the new owner in the same step, as
    // when the server gives a closed window's id to the next window before anyone looked.
    void run(std::string name, std::uint32_t window, std::uint32_t owner = 1) {
        std::lock_guard lock(mutex_);
        game_ = DetectedGame{std::move(name), window, owner};
        // Inserting an id that is already present changes nothing in the set, so a handover shows
        // only as a new owner in game_. The window check sees no gap.
        windows_.insert(window);
    }
    // The game goes together with its own window, so neither detection nor the window check
    // reports it afterwards. Closing some other window leaves the game alone.
    void close(std::uint32_t window) {
        std::lock_guard lock(mutex_);
        windows_.erase(window);
        if (game_ && game_->window == window) game_.reset();
    }
    void set_roblox_place(std::optional<std::string> place) {
        std::lock_guard lock(mutex_);
        place_ = std::move(place);
    }
    // Tests also use this count as a sign that further passes have run while detection is active.
    int detections() const {
        std::lock_guard lock(mutex_);
        return detections_;
    }
    int roblox_calls() const {
        std::lock_guard lock(mutex_);
        return roblox_calls_;
    }
    std::vector<std::string> found() const {
        std::lock_guard lock(mutex_);
        return found_;
    }

    // Points the detection, window, place and found-game functions at this world. They capture
    // this, so the world must outlive a control started with the environment. Each takes the
    // mutex, because the test changes the world while the lifecycle thread reads it.
    void install(LifecycleEnv& env) {
        env.detect = [this](ProcessCache&) -> std::optional<DetectedGame> {
            std::lock_guard lock(mutex_);
            // Counted even when no game is found, so the number grows while the lifecycle is
            // searching.
            ++detections_;
            return game_;
        };
        env.window_exists = [this](std::uint32_t window) {
            std::lock_guard lock(mutex_);
            return windows_.count(window) > 0;
        };
        env.roblox = [this](RobloxTracker&) {
            std::lock_guard lock(mutex_);
            ++roblox_calls_;
            return place_;
        };
        env.game_found = [this](std::string_view name) {
            std::lock_guard lock(mutex_);
            found_.emplace_back(name);
        };
    }

private:
    mutable std::mutex mutex_;
    std::optional<DetectedGame> game_;
    std::set<std::uint32_t> windows_;
    std::optional<std::string> place_;
    int detections_ = 0;
    int roblox_calls_ = 0;
    std::vector<std::string> found_;
};

// Starts the lifecycle thread with engine_ supplying recorders, world_ supplying games and
// windows, and statuses_ collecting what the callback is told. A test changes the world, the
// engine or the settings and then waits for a status, a new engine config or a title, because the
// effect arrives on a later pass of that thread. Changes to env_ are made before the start. Checks
// that nothing happened first wait for something that shows passes have gone by.
class Lifecycle : public ::testing::Test {
protected:
    Lifecycle() {
        env_.start_recorder = engine_.starter();
        // Short passes keep the tests quick, since most changes are noticed only on the next pass.
        env_.pass_wait = 5ms;
        env_.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        world_.install(env_);
    }

    // Returns null after marking the test as failed, so callers check the pointer before using it.
    // The error text is asked for only when the start failed.
    std::unique_ptr<RecordingControl> start(const Settings& settings) {
        auto control = recording_start(settings, statuses_.callback(), env_);
        EXPECT_TRUE(control) << (control ? "" : control.error().text());
        return control ? std::move(*control) : nullptr;
    }

    // Sends the settings and waits until the running recorder's length shows they were applied.
    void apply_and_wait(RecordingControl& control, Settings settings) {
        // The wait works only if the new length differs from the running one. With an equal length
        // the first look succeeds, whether or not the settings have arrived.
        control.send(RecordingOptions::apply(settings));
        // Goes through the same conversion as the recorder's config, because a clip length that is
        // not offered is replaced: 90 seconds becomes 30.
        const auto wanted = std::chrono::duration_cast<core::Duration>(recording_replay_length(settings.clip_seconds));
        // At most 500 looks 5 ms apart, so roughly two and a half seconds. The handle can be empty
        // during a restart, which simply counts as not yet.
        for (int i = 0; i < 500; ++i) {
            auto recorder = recorder_handle_get(control);
            if (recorder && recorder->shared()->replay.lock()->replay_length == wanted) return;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "settings never reached the recorder";
    }

    // Polls every 5 ms and asks once more after the deadline, so a condition that came true during
    // the last sleep still counts.
    template <class Predicate>
    bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (predicate()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return predicate();
    }

    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    static Settings game_mode() {
        Settings settings;
        settings.capture = CaptureMode::game;
        return settings;
    }

    // The controls are locals of the test bodies, so they are gone before these members, which
    // their callbacks and recorders use, are destroyed.
    testing::FakeEngine engine_;
    GameWorld world_;
    StatusLog statuses_;
    LifecycleEnv env_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST(RecordingSettings, EngineValues) {
    struct Case {
        std::uint32_t fps, clip_seconds, resolution;
        std::uint32_t engine_fps;
        std::chrono::seconds length;
        std::optional<std::uint32_t> height;
    };
    // A frame rate or clip length that is not offered falls back to 60 fps or 30 seconds: 45, 0,
    // 240 and 29 fps all give 60, and 90 seconds gives 30. A resolution below 144 means native
    // size, so 143 gives no height while 144 is kept.
    const Case cases[] = {
        {60, 30, 0, 60, 30s, std::nullopt},   {30, 15, 144, 30, 15s, 144},        {120, 300, 1440, 120, 300s, 1440},
        {45, 90, 100, 60, 30s, std::nullopt}, {0, 0, 143, 60, 30s, std::nullopt}, {240, 60, 720, 60, 60s, 720},
        {29, 120, 1080, 60, 120s, 1080},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.fps = c.fps;
        settings.clip_seconds = c.clip_seconds;
        settings.resolution = c.resolution;
        const auto config = recording_config(settings, core::CaptureTarget::window_of(7));
        EXPECT_EQ(config.fps, c.engine_fps) << c.fps;
        EXPECT_EQ(config.replay_length, c.length) << c.clip_seconds;
        EXPECT_EQ(config.output_height, c.height) << c.resolution;
        EXPECT_EQ(config.target, core::CaptureTarget::window_of(7));
        EXPECT_EQ(config.call_apps, (std::vector<std::string>{"Discord", "DiscordCanary", "DiscordPTB"}));
        EXPECT_EQ(config.bitrate, 30'000'000u);
        EXPECT_TRUE(config.capture_cursor && config.capture_system_audio && config.capture_microphone);
    }
}

TEST(RecordingSettings, OnlyAChangedPictureRestarts) {
    struct Case {
        std::uint32_t old_fps, old_resolution, new_fps, new_resolution;
        bool restart;
    };
    // What counts is the value the engine would get, not the stored number. Going from 60 to 45
    // fps is 60 both times and needs no restart, and neither does 100 to 0, which are both native.
    // Going from 143 to 144 changes native to a fixed height and does restart.
    const Case cases[] = {
        {60, 0, 45, 0, false},   {60, 0, 120, 0, true},    {45, 0, 60, 0, false},     {30, 0, 60, 0, true},
        {60, 100, 60, 0, false}, {60, 0, 60, 720, true},   {60, 720, 60, 720, false}, {60, 720, 60, 1080, true},
        {60, 720, 60, 0, true},  {60, 143, 60, 144, true},
    };
    for (const auto& c : cases) {
        Settings old_settings;
        old_settings.fps = c.old_fps;
        old_settings.resolution = c.old_resolution;
        Settings new_settings = old_settings;
        new_settings.fps = c.new_fps;
        new_settings.resolution = c.new_resolution;
        // Nothing else of the record matters.
        new_settings.clip_seconds = 300;
        new_settings.clip_sound = false;
        EXPECT_EQ(recording_needs_restart(old_settings, new_settings), c.restart)
            << c.old_fps << "/" << c.old_resolution << " -> " << c.new_fps << "/" << c.new_resolution;
    }
}

TEST(RecordingSettings, SmallHelpers) {
    EXPECT_EQ(capture_target_text(core::CaptureTarget::desktop()), "Desktop");
    EXPECT_EQ(capture_target_text(core::CaptureTarget::window_of(0x1a00007)), "Window(27262983)");
    // The id is printed as a signed 32-bit number, so the highest one comes out as -1.
    EXPECT_EQ(capture_target_text(core::CaptureTarget::window_of(0xFFFFFFFF)), "Window(-1)");

    for (const char* name : {"roblox", "ROBLOX", "RoBlOx"}) EXPECT_TRUE(is_roblox_name(name)) << name;
    for (const char* name : {"robloxx", "robl0x", "Roblox - Obby", ""}) EXPECT_FALSE(is_roblox_name(name)) << name;

    // Two waiting statuses are equal whatever their text, while for the other two kinds the text
    // is part of the comparison. StatusLog::wait_for relies on this.
    EXPECT_EQ(RecordingStatus::waiting(), (RecordingStatus{Kind::Waiting, "whatever"}));
    EXPECT_FALSE(RecordingStatus::recording("Desktop") == RecordingStatus::recording("Game"));
    EXPECT_FALSE(RecordingStatus::not_recording("a") == RecordingStatus::not_recording("b"));
}

TEST_F(Lifecycle, DesktopStartsAtOnceAndRestartsOnlyForAChangedPicture) {
    auto control = start(Settings{});
    ASSERT_TRUE(control);
    // The first status comes from recording_start itself.
    EXPECT_EQ(statuses_.all(), (std::vector{RecordingStatus::recording("Desktop")}));
    ASSERT_EQ(engine_.configs().size(), 1u);
    EXPECT_EQ(engine_.configs()[0].target, core::CaptureTarget::desktop());

    Settings settings;
    settings.fps = 45;  // still 60 for the engine
    settings.clip_seconds = 15;
    settings.resolution = 100;  // still native
    // The 15 second length is the proof of arrival. Only after it shows in the recorder does an
    // unchanged config count mean that no restart took place.
    apply_and_wait(*control, settings);
    EXPECT_EQ(engine_.configs().size(), 1u);

    settings.fps = 120;
    control->send(RecordingOptions::apply(settings));
    // Sending only hands the settings over and the restart follows on the lifecycle thread, so the
    // new config has to be waited for.
    ASSERT_TRUE(eventually([&] { return engine_.configs().size() == 2; }));
    EXPECT_EQ(engine_.configs()[1].fps, 120u);

    settings.resolution = 720;
    control->send(RecordingOptions::apply(settings));
    ASSERT_TRUE(eventually([&] { return engine_.configs().size() == 3; }));
    EXPECT_EQ(engine_.configs()[2].output_height, 720u);
    // A config is counted when a start is attempted, which can be before the new recorder is in
    // the handle.
    ASSERT_TRUE(eventually([&] { return recorder_handle_get(*control) != nullptr; }));
    // One status: restarts do not flicker.
    EXPECT_EQ(statuses_.all().size(), 1u);
}

TEST_F(Lifecycle, AShorterClipLengthFreesMemoryWithoutARestart) {
    auto control = start(Settings{});
    ASSERT_TRUE(control);
    // Kept for the whole test, so the later comparison can tell the same recorder from a
    // replacement.
    auto recorder = recorder_handle_get(*control);
    ASSERT_TRUE(recorder);
    Settings settings;
    settings.clip_seconds = 300;
    apply_and_wait(*control, settings);
    {
        // Five minutes of video, a keyframe every two seconds, far in the recorder's future so its
        // own (idle) video thread never interleaves.
        auto store = recorder->shared()->replay.lock();
        // All 3,000 frames share this one buffer, so five minutes of video cost the test little
        // real memory.
        auto data = std::make_shared<const core::Bytes>(100'000, 0);
        for (int i = 0; i < 300 * 10; ++i) {
            core::replay_push_video(*store, {std::chrono::hours(1) + i * 100ms, data, i % 20 == 0});
        }
    }
    const auto before = core::replay_held_bytes(*recorder->shared()->replay.lock());

    settings.clip_seconds = 15;
    apply_and_wait(*control, settings);
    // The same object with a single config shows that the store was trimmed in place.
    EXPECT_EQ(recorder_handle_get(*control), recorder);
    EXPECT_EQ(engine_.configs().size(), 1u);
    const auto after = core::replay_held_bytes(*recorder->shared()->replay.lock());
    // Fifteen of 300 seconds is a twentieth. The looser limit of a tenth leaves room for the
    // frames kept back to the preceding keyframe, which are at most about two seconds here.
    EXPECT_LT(after, before / 10);
}

// The caller gets the error as the result of recording_start, and the status callback is not
// called at all.
TEST_F(Lifecycle, AFailedFirstStartIsReturned) {
    engine_.fail_next(1, "no monitor");
    auto control = recording_start(Settings{}, statuses_.callback(), env_);
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error().text(), "no monitor");
    EXPECT_TRUE(statuses_.all().empty());
}

TEST_F(Lifecycle, ADeadDesktopIsRetriedAfterTheDelayOrAtOnceOnNewSettings) {
    // The lifecycle's clock moves only when the test moves it, so the delay passes at the test's word
    // however slowly the passes run; each pass of a failed desktop reads it once.
    std::mutex clock_mutex;
    auto clock_time = std::chrono::steady_clock::time_point{} + 1h;
    int clock_reads = 0;
    // The clock's variables are declared before the control, so they are still there when its
    // thread ends.
    env_.now = [&] {
        std::lock_guard lock(clock_mutex);
        ++clock_reads;
        return clock_time;
    };
    auto reads = [&] {
        std::lock_guard lock(clock_mutex);
        return clock_reads;
    };
    auto advance = [&](std::chrono::milliseconds by) {
        std::lock_guard lock(clock_mutex);
        clock_time += by;
    };
    env_.desktop_retry = 300ms;
    auto control = start(Settings{});
    ASSERT_TRUE(control);

    engine_.kill_newest();
    // Waiting for this status first matters: the log still ends with "Desktop" from the start, and
    // a wait for that would succeed at once.
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::not_recording("capture stopped")));
    EXPECT_EQ(recorder_handle_get(*control), nullptr);
    // Whole passes go by just short of the delay without a restart.
    advance(299ms);
    const int seen = reads();
    // Three more reads mean that at least two complete passes saw the clock at 299 ms, since only
    // the first of them could have begun earlier.
    ASSERT_TRUE(eventually([&] { return reads() >= seen + 3; }));
    EXPECT_EQ(recorder_handle_get(*control), nullptr);
    EXPECT_EQ(engine_.configs().size(), 1u);
    // This brings the clock to exactly 300 ms, so reaching the delay is enough and it need not be
    // exceeded.
    advance(1ms);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Desktop")));
    EXPECT_EQ(engine_.configs().size(), 2u);

    // A restart that fails is written to standard error and shown as the reason.
    engine_.fail_next(1, "the monitor went away");
    engine_.kill_newest();
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::not_recording("capture stopped")));
    advance(300ms);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::not_recording("the monitor went away")));
    EXPECT_EQ(log(), (std::vector<std::string>{"galvony: could not start recording Desktop: the monitor went away"}));

    // New settings retry at once: the clock stands still, so the delay never passes.
    control->send(RecordingOptions::apply(Settings{}));
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Desktop")));
    // The first start, the retry that worked, the retry that failed and this one make four,
    // because a failed start is counted too.
    EXPECT_EQ(engine_.configs().size(), 4u);
}

TEST_F(Lifecycle, GameModeFollowsTheGameWindow) {
    auto control = start(game_mode());
    ASSERT_TRUE(control);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::waiting()));
    EXPECT_TRUE(engine_.configs().empty());
    // No game is followed yet, so there is no title, and a save would have to detect one itself.
    EXPECT_FALSE(control->shared().title_slot->get());

    world_.run("Fake Game", 42);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Fake Game")));
    EXPECT_EQ(engine_.configs().back().target, core::CaptureTarget::window_of(42));
    // The title follows the status within the same pass.
    EXPECT_TRUE(eventually([&] { return control->shared().title_slot->get() == "Fake Game"; }));
    EXPECT_EQ(world_.found(), (std::vector<std::string>{"Fake Game"}));

    // While a game is held nothing is detected.
    const int detections = world_.detections();
    // Around twenty passes at 5 ms each, any of which would have raised the count if detection
    // were still running.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(world_.detections(), detections);

    world_.close(42);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::waiting()));
    EXPECT_EQ(recorder_handle_get(*control), nullptr);
    EXPECT_TRUE(eventually([&] { return !control->shared().title_slot->get(); }));
}

TEST_F(Lifecycle, AWindowThatFailedIsNotTriedAgainUntilItCloses) {
    engine_.fail_next(1, "cannot name the window");
    auto control = start(game_mode());
    ASSERT_TRUE(control);
    world_.run("Fake Game", 42);
    ASSERT_TRUE(eventually([&] { return !log().empty(); }));
    EXPECT_EQ(log()[0], "galvony: could not start recording Window(42): cannot name the window");
    // Detection keeps finding the window, and it is left alone.
    const int detections = world_.detections();
    // Three more detections show that the lifecycle met the failed window again, which makes the
    // unchanged config count below meaningful.
    ASSERT_TRUE(eventually([&] { return world_.detections() >= detections + 3; }));
    EXPECT_EQ(engine_.configs().size(), 1u);
    // The failed start goes to the log only. Since the status stays at waiting, there is no status
    // to wait for and the test waits for the log line instead.
    for (const auto& status : statuses_.all()) EXPECT_EQ(status.kind, Kind::Waiting);

    world_.close(42);
    // A new id is a new window, so the earlier failure does not hold it back.
    world_.run("Fake Game", 43);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Fake Game")));
    EXPECT_EQ(engine_.configs().back().target, core::CaptureTarget::window_of(43));
}

// A game that restarts itself (a settings restart, a launcher handing over, a crash relaunch) or
// reconnects to the X server gets its closed window's id back within a second, under another
// process or its own. A closed window is no failure; only a capture that failed while its window
// lived leaves that same window of that same process alone.
TEST_F(Lifecycle, AFailedWindowsIdUnderAnotherProcessIsANewWindow) {
    enum class Ending : std::uint8_t { start_fails, window_closes, capture_halts };
    struct Case {
        const char* what;
        Ending ending;
        std::uint32_t next_owner;
        bool recorded;
    };
    // Process 100 owns the window at first. After a closed window even process 100 is recorded
    // again, but after a halted capture or a failed start the id has to come from another process,
    // here 200.
    const Case cases[] = {
        {"the window closed, the id went to another process", Ending::window_closes, 200, true},
        {"the window closed, the same process got the id back at once", Ending::window_closes, 100, true},
        {"the capture halted while the window lived", Ending::capture_halts, 100, false},
        {"the capture halted, the id went to another process", Ending::capture_halts, 200, true},
        {"the start failed, the id went to another process", Ending::start_fails, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own engine, world and log, so the counts start at zero. They are
        // declared before the control and therefore outlive it.
        testing::FakeEngine engine;
        env_.start_recorder = engine.starter();
        GameWorld world;
        world.install(env_);
        StatusLog statuses;
        if (c.ending == Ending::start_fails) engine.fail_next(1, "cannot name the window");
        world.run("Fake Game", 42, 100);
        auto control = recording_start(game_mode(), statuses.callback(), env_);
        ASSERT_TRUE(control);
        if (c.ending == Ending::start_fails) {
            // The failed start leaves no new status behind, so the config count shows the attempt,
            // and three detections show that later passes left the window alone before the id
            // changes hands.
            ASSERT_TRUE(eventually([&] { return engine.configs().size() == 1 && world.detections() >= 3; }));
        } else {
            ASSERT_TRUE(statuses.wait_for(RecordingStatus::recording("Fake Game")));
        }
        // The handover comes before the capture ends, so window 42 exists throughout. A closed
        // window and a halted capture can then be told apart only by how the recorder ended, not
        // by the window check.
        world.run("Fake Game", 42, c.next_owner);
        if (c.ending == Ending::window_closes) engine.kill_newest();
        if (c.ending == Ending::capture_halts) engine.halt_newest();
        if (c.recorded) {
            ASSERT_TRUE(eventually([&] { return engine.configs().size() == 2; }));
            EXPECT_EQ(engine.configs().back().target, core::CaptureTarget::window_of(42));
            EXPECT_TRUE(statuses.wait_for(RecordingStatus::recording("Fake Game")));
        } else {
            ASSERT_TRUE(statuses.wait_for(RecordingStatus::waiting()));
            const int detections = world.detections();
            // Gives the lifecycle several chances to start on the same window again before the
            // count is checked.
            ASSERT_TRUE(eventually([&] { return world.detections() >= detections + 3; }));
            EXPECT_EQ(engine.configs().size(), 1u);
            EXPECT_EQ(statuses.all().back(), RecordingStatus::waiting());
        }
    }
}

TEST_F(Lifecycle, PauseWhenNotGamingRecordsTheDesktopOnlyWhileAGameRuns) {
    Settings settings;
    settings.pause_when_not_gaming = true;
    auto control = start(settings);
    ASSERT_TRUE(control);
    // Unlike the plain desktop mode, the start succeeds without a recorder and reports waiting.
    EXPECT_EQ(statuses_.all(), (std::vector{RecordingStatus::waiting()}));
    EXPECT_TRUE(engine_.configs().empty());

    world_.run("Fake Game", 42);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Desktop")));
    EXPECT_EQ(engine_.configs().back().target, core::CaptureTarget::desktop());
    // The status names what is captured and the title names the game, so here they differ.
    EXPECT_TRUE(eventually([&] { return control->shared().title_slot->get() == "Fake Game"; }));

    world_.close(42);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::waiting()));
    EXPECT_EQ(recorder_handle_get(*control), nullptr);

    // Leaving the game-aware modes forgets the game and records the desktop.
    world_.run("Fake Game", 43);
    ASSERT_TRUE(statuses_.wait_for(RecordingStatus::recording("Desktop")));
    control->send(RecordingOptions::apply(Settings{}));
    // The status reads "Desktop" before and after the change, so the emptied title is what shows
    // that the game was forgotten.
    ASSERT_TRUE(eventually([&] { return !control->shared().title_slot->get(); }));
}

TEST_F(Lifecycle, RobloxGamesAreNamedAfterTheExperience) {
    struct Case {
        const char* detected;
        std::optional<std::string> place;
        const char* label;
        bool tracked;
    };
    // The name is matched without regard to case, but with no place, or an empty one, it is shown
    // just as detected: "RoBlOx" stays "RoBlOx". For "robloxx" the tracker is not asked at all,
    // although a place is set.
    const Case cases[] = {
        {"ROBLOX", "Obby Tower", "Roblox - Obby Tower", true},
        {"RoBlOx", std::nullopt, "RoBlOx", true},
        {"Roblox", "", "Roblox", true},
        {"robloxx", "Obby Tower", "robloxx", false},
    };
    std::uint32_t window = 100;
    for (const auto& c : cases) {
        GameWorld world;
        world.install(env_);
        world.set_roblox_place(c.place);
        // Every case uses a new window id, beginning with 101.
        world.run(c.detected, ++window);
        StatusLog statuses;
        auto control = recording_start(game_mode(), statuses.callback(), env_);
        ASSERT_TRUE(control);
        EXPECT_TRUE(statuses.wait_for(RecordingStatus::recording(c.label))) << c.detected;
        EXPECT_TRUE(eventually([&] { return (*control)->shared().title_slot->get() == c.label; })) << c.detected;
        EXPECT_EQ(world.roblox_calls() > 0, c.tracked) << c.detected;
    }
}

TEST_F(Lifecycle, StopWaitsForASaveThatHoldsTheRecorder) {
    env_.release_wait = 5s;
    auto control = start(Settings{});
    ASSERT_TRUE(control);
    auto held = recorder_handle_get(*control);
    // A weak reference does not keep the recorder alive, so it can tell afterwards whether the
    // last owner is gone.
    std::weak_ptr<core::Recorder> watch = held;
    const auto began = std::chrono::steady_clock::now();
    // The clock was read before this thread starts its sleep, so a stop that really waits cannot
    // measure less than 300 ms.
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        held.reset();
    });
    recording_stop(*control);
    const auto took = std::chrono::steady_clock::now() - began;
    release.join();
    EXPECT_GE(took, 300ms);
    // Well below the 5 second limit, so the stop ended because the reference was released and not
    // because it gave up.
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(watch.expired());
}

TEST_F(Lifecycle, StopGivesUpOnASaveAfterItsLimit) {
    env_.release_wait = 200ms;
    auto control = start(Settings{});
    ASSERT_TRUE(control);
    auto held = recorder_handle_get(*control);
    const auto began = std::chrono::steady_clock::now();
    recording_stop(*control);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    // The save's reference is the last one now; the engine stops when it goes.
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(Lifecycle, DroppingTheControlStopsTheEngine) {
    auto control = start(Settings{});
    ASSERT_TRUE(control);
    std::weak_ptr<core::Recorder> watch = recorder_handle_get(*control);
    // There is no call to recording_stop here: destroying the control must be enough to release
    // the recorder.
    control.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(RecordingFiles, SizeInKibRoundsUp) {
    testing::TempDir dir;
    // A partly filled KiB counts as a whole one: 1024 bytes give 1 and 1025 give 2. An empty file
    // gives 0, the same as a missing one.
    const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {4096, 4}};
    for (const auto& [bytes, kib] : cases) {
        const auto path = dir / std::to_string(bytes);
        testing::write_file(path, std::string(bytes, 'x'));
        EXPECT_EQ(file_size_kib(path), kib) << bytes;
    }
    EXPECT_EQ(file_size_kib(dir / "missing"), 0u);
}

}  // namespace
}  // namespace galvony
