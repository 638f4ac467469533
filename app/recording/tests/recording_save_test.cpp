// The save flow with a real recorder handle and real threads; the clip writer, the clips folder and
// the later subsystems' steps are scripted so the order of the steps can be seen.

#include "recording_save.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "files.h"
#include "galvony/core/save.h"
#include "galvony/testing/temp_dir.h"
#include "recording_fakes.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the save flow against a recorder handle from recording_start, with the flow's outward steps
// replaced by functions that append a line to events_. A test sets the scripted values, presses
// save, waits for clip_saved to be called and then compares the lines in order. The save runs on
// its own thread, so events_ and reports_ are guarded by mutex_. The scripted values have no guard
// and must be set before the press that reads them.
class SaveFlowTest : public ::testing::Test {
protected:
    SaveFlowTest() {
        LifecycleEnv env;
        env.start_recorder = engine_.starter();
        env.pass_wait = 5ms;
        // The lifecycle itself finds no game, so its title slot stays empty and a save's title has
        // to come from flow_.detect below.
        env.detect = [](ProcessCache&) { return std::optional<DetectedGame>(); };
        env.window_exists = [](std::uint32_t) { return false; };
        auto control = recording_start(Settings{}, nullptr, env);
        // A constructor cannot use ASSERT_TRUE, which returns on failure, so the handle is moved
        // out only after a second check.
        EXPECT_TRUE(control);
        if (control) control_ = std::move(*control);

        flow_.lock = &lock_;
        flow_.detect = [this](ProcessCache&) { return detected_; };
        flow_.roblox = [this](RobloxTracker&) { return place_; };
        flow_.save_path = [this](std::optional<std::string_view> title) -> Result<fs::path> {
            // One fixed second, so a second save falls within it.
            return dir_ / clip_file_name(title, LocalDateTime{2024, 5, 6, 7, 8, 9});
        };
        // The line is noted before the scripted error is looked at, so a failed write still shows
        // that the step was reached.
        flow_.write_clip = [this](const core::Recorder&, const fs::path& path) -> Result<core::SavedClip> {
            note("write " + path.filename().string());
            if (write_error_) return ErrorReport(*write_error_);
            testing::write_file(path, "clip");
            // The 12 seconds come back as "talking 12", which shows that the hook receives the
            // clip the writer returned.
            return core::SavedClip{133'000'000'000'000'000, 12s};
        };
        flow_.hooks.store_who_was_talking = [this](const fs::path&, const core::SavedClip& saved) -> Result<void> {
            note("talking " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(saved.duration).count()));
            if (talking_error_) return ErrorReport(*talking_error_);
            return {};
        };
        flow_.hooks.add_to_discord = [this](const fs::path&, const std::optional<std::string>& title,
                                            const core::SavedClip&) { note("discord " + title.value_or("-")); };
        flow_.hooks.start_auto_upload = [this](const fs::path&, const std::optional<std::string>& title,
                                               const Placement&) { note("upload " + title.value_or("-")); };
        flow_.settings = [this] { return settings_; };
        flow_.play_chime = [this] {
            // The save's engine reference went before the sound: besides this one, only the
            // lifecycle's slot and saves still waiting hold it.
            auto recorder = recorder_handle_get(*control_);
            // One of the two subtracted references is the local above and the other is the
            // lifecycle's slot. With one more save waiting, use_count is 3 and the line reads
            // "holders 1".
            note("chime, holders " + std::to_string(recorder.use_count() - 2));
        };
        flow_.log = [this](std::string_view line) { note(std::string(line)); };
        flow_.no_game_detected = [this] { note("no game detected"); };
        // The event is noted before the count goes up, so a test that sees the count also finds
        // the line. note() takes mutex_ itself, and the mutex is not recursive, so it has to be
        // called before the lock here.
        flow_.clip_saved = [this](const Result<fs::path>& result) {
            note(result ? "saved " + result->filename().string() : "failed: " + result.error().text());
            std::lock_guard lock(mutex_);
            ++reports_;
            reported_.notify_all();
        };
    }

    // A save thread's last step lets go of the lock's count; the lock must outlive it.
    ~SaveFlowTest() override { lock_.wait_for_exit(5s); }

    // Called from save threads and also from the pressing thread, when a press ends without
    // starting a thread.
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    // Presses save the given number of times without waiting in between. The count it then waits
    // for runs from the start of the test, so a test that calls this repeatedly must set reports_
    // back to 0 first.
    std::vector<std::string> save_and_wait(int reports = 1) {
        for (int i = 0; i < reports; ++i) save_clip_trigger(*control_, flow_);
        return wait_for_reports(reports);
    }

    // Returns a copy made under the lock. If the reports do not arrive within five seconds the
    // test is marked as failed, but the events so far are still returned, so the comparison that
    // follows shows how far the save came.
    std::vector<std::string> wait_for_reports(int reports) {
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(reported_.wait_for(lock, 5s, [&] { return reports_ >= reports; }));
        return events_;
    }

    testing::TempDir dir_;
    // Declared before control_ and so destroyed after it, because the control was started with
    // this engine's starter.
    testing::FakeEngine engine_;
    std::unique_ptr<RecordingControl> control_;
    SaveLock lock_;
    SaveFlow flow_;
    Settings settings_;
    std::optional<DetectedGame> detected_;
    std::optional<std::string> place_;
    // When set, the clip writer fails with this text instead of writing a file.
    std::optional<std::string> write_error_;
    std::optional<std::string> talking_error_;

    std::mutex mutex_;
    std::condition_variable reported_;
    std::vector<std::string> events_;
    int reports_ = 0;
};

// With no title the file name begins with "Galvony" and the hooks get an empty optional, noted as
// "-". "holders 0" means the save had given up its recorder reference by the time the sound
// played.
TEST_F(SaveFlowTest, StepsRunInOrderAndTheLockIsFreeBeforeTheSound) {
    settings_.medal_auto_upload = true;
    EXPECT_EQ(save_and_wait(), (std::vector<std::string>{
                                   "write Galvony 2024-05-06 07-08-09.mp4",
                                   "talking 12",
                                   "discord -",
                                   "chime, holders 0",
                                   "upload -",
                                   "saved Galvony 2024-05-06 07-08-09.mp4",
                               }));
}

TEST_F(SaveFlowTest, NothingCapturedMeansNoGameDetected) {
    Settings settings;
    settings.capture = CaptureMode::game;
    LifecycleEnv env;
    env.start_recorder = engine_.starter();
    env.detect = [](ProcessCache&) { return std::optional<DetectedGame>(); };
    auto waiting = recording_start(settings, nullptr, env);
    ASSERT_TRUE(waiting);
    int threads = 0;
    // Counts the request without running the body, so a save that wrongly got this far would show
    // up in the count.
    flow_.start_thread = [&](std::function<void()>) -> Result<void> {
        ++threads;
        return {};
    };
    save_clip_trigger(**waiting, flow_);
    // Read without the mutex, which is fine because this press starts no thread.
    EXPECT_EQ(events_, (std::vector<std::string>{"no game detected"}));
    EXPECT_EQ(threads, 0);
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SaveFlowTest, TheTitleComesFromTheFollowedGameOrADetectionNow) {
    struct Case {
        std::optional<std::string> followed;
        std::optional<DetectedGame> detected;
        std::optional<std::string> place;
        std::optional<std::string> title;
    };
    // A followed game wins over a new detection, and an empty followed name counts as none.
    // "ROBLOX" with the place "Obby Tower" becomes "Roblox - Obby Tower", while a missing or empty
    // place leaves the detected name. "Robloxx" is another game, so its place is ignored.
    const Case cases[] = {
        {"Fake Game", DetectedGame{"Other", 1}, std::nullopt, "Fake Game"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", DetectedGame{"Fake Game", 1}, std::nullopt, "Fake Game"},
        {std::nullopt, DetectedGame{"ROBLOX", 1}, "Obby Tower", "Roblox - Obby Tower"},
        {std::nullopt, DetectedGame{"Roblox", 1}, std::nullopt, "Roblox"},
        {std::nullopt, DetectedGame{"Roblox", 1}, "", "Roblox"},
        {std::nullopt, DetectedGame{"Robloxx", 1}, "Obby Tower", "Robloxx"},
    };
    for (const auto& c : cases) {
        TitleSlot slot;
        slot.set(c.followed);
        detected_ = c.detected;
        place_ = c.place;
        EXPECT_EQ(save_clip_title(slot, flow_), c.title) << c.followed.value_or("(none)");
    }
}

TEST_F(SaveFlowTest, ASecondSaveInTheSameSecondFailsAndChangesNothing) {
    detected_ = DetectedGame{"Fake Game", 1};
    // Left to the scheduler, either save could finish before the other holds its reference: the first
    // could play its sound before the second press, the second could finish first. So the first save
    // chooses its name once both presses are in, and the second holds the lock until the first has
    // reported.
    std::promise<void> pressed_twice;
    // Fulfilled only after both presses return, which keeps the first save inside its name choice
    // until then.
    const std::shared_future<void> both_pressed = pressed_twice.get_future().share();
    // A plain int is enough: names are chosen while the save lock is held, so the two calls cannot
    // overlap.
    int names_chosen = 0;
    // A copy of the fixture's function, because the replacement below calls it and would otherwise
    // call itself.
    const auto save_path = flow_.save_path;
    flow_.save_path = [&, save_path](std::optional<std::string_view> title) -> Result<fs::path> {
        if (names_chosen++ == 0) {
            EXPECT_EQ(both_pressed.wait_for(5s), std::future_status::ready);
        } else {
            std::unique_lock lock(mutex_);
            EXPECT_TRUE(reported_.wait_for(lock, 5s, [&] { return reports_ >= 1; }));
        }
        return save_path(title);
    };
    save_clip_trigger(*control_, flow_);
    save_clip_trigger(*control_, flow_);
    pressed_twice.set_value();
    const auto events = wait_for_reports(2);
    // Both saves get the same name from the fixed second. There is no second "write" line, so the
    // second save was refused before the writer was called and the first clip stayed as it was.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "write Fake Game 2024-05-06 07-08-09.mp4",
                          "talking 12",
                          "discord Fake Game",
                          // The second save waits for the lock with its own reference.
                          "chime, holders 1",
                          "saved Fake Game 2024-05-06 07-08-09.mp4",
                          "failed: a clip was just saved",
                      }));
    EXPECT_EQ(testing::read_file(dir_ / "Fake Game 2024-05-06 07-08-09.mp4"), "clip");
}

TEST_F(SaveFlowTest, AFailedSaveSkipsEveryLaterStep) {
    // Upload is switched on so that its absence below is due to the failure and not to the
    // setting.
    settings_.medal_auto_upload = true;
    write_error_ = "nothing recorded yet";
    EXPECT_EQ(save_and_wait(), (std::vector<std::string>{
                                   "write Galvony 2024-05-06 07-08-09.mp4",
                                   "failed: nothing recorded yet",
                               }));
}

// A failure in this hook is logged but does not fail the save, which still ends with its "saved"
// line.
TEST_F(SaveFlowTest, WhoWasTalkingFailingOnlyWritesALine) {
    talking_error_ = "the clip has no room";
    const auto events = save_and_wait();
    EXPECT_NE(std::find(events.begin(), events.end(), "galvony: could not store who was talking: the clip has no room"),
              events.end());
    EXPECT_EQ(events.back(), "saved Galvony 2024-05-06 07-08-09.mp4");
}

TEST_F(SaveFlowTest, SoundAndUploadFollowTheSettingsFile) {
    struct Case {
        bool clip_sound, auto_upload;
        std::vector<std::string> after_discord;
    };
    const Case cases[] = {
        {false, false, {}},
        {true, false, {"chime, holders 0"}},
        {false, true, {"upload -"}},
    };
    for (const auto& c : cases) {
        // Each case gets an empty folder. The names use the current time, and in a shared folder
        // two cases within one second would collide and the later save would be refused.
        testing::TempDir dir;
        flow_.save_path = [&dir](std::optional<std::string_view> title) -> Result<fs::path> {
            return dir / clip_file_name(title, LocalDateTime::now());
        };
        settings_.clip_sound = c.clip_sound;
        settings_.medal_auto_upload = c.auto_upload;
        {
            // Without this reset the previous case's report would satisfy the next wait at once.
            std::lock_guard lock(mutex_);
            events_.clear();
            reports_ = 0;
        }
        auto events = save_and_wait();
        ASSERT_GE(events.size(), 4u);
        // Drops the write, talking and discord lines at the front and the final "saved" line. Four
        // events therefore leave an empty middle, and the size check above keeps both iterators in
        // range.
        std::vector<std::string> middle(events.begin() + 3, events.end() - 1);
        EXPECT_EQ(middle, c.after_discord) << c.clip_sound << c.auto_upload;
    }
}

TEST_F(SaveFlowTest, ASaveThreadThatCannotStartIsReported) {
    flow_.start_thread = [](std::function<void()>) -> Result<void> {
        return ErrorReport::from_errno(EAGAIN).context("cannot start the save thread");
    };
    // The refusal is reported on this thread before the call returns, so events_ can be read
    // without waiting.
    save_clip_trigger(*control_, flow_);
    ASSERT_EQ(events_.size(), 1u);
    // Only the beginning is compared, because the rest is the system's own text for the error.
    EXPECT_TRUE(events_[0].starts_with("failed: cannot start the save thread: ")) << events_[0];
    // The refused thread's reference to the engine is gone with it.
    EXPECT_EQ(recorder_handle_get(*control_).use_count(), 2);
}

TEST_F(SaveFlowTest, QuittingWaitsForTheRunningSaveAndStartsNoOther) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> writing;
    // Tells the test that the writer has been entered, then holds it there until released. The
    // promise can be set only once, so a second write through this function would throw.
    flow_.write_clip = [&](const core::Recorder&, const fs::path& path) -> Result<core::SavedClip> {
        writing.set_value();
        released.wait();
        testing::write_file(path, "clip");
        return core::SavedClip{};
    };
    save_clip_trigger(*control_, flow_);
    writing.get_future().wait();

    // Not within a short limit while the clip is being written.
    EXPECT_FALSE(lock_.wait_for_exit(100ms));
    auto waited = std::async(std::launch::async, [&] { return lock_.wait_for_exit(5s); });
    // A timeout here means the waiter is still blocked, so quitting does not return while the clip
    // is being written.
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(fs::exists(dir_ / "Galvony 2024-05-06 07-08-09.mp4"));

    // A press after that writes nothing.
    flow_.save_path = [this](std::optional<std::string_view>) -> Result<fs::path> { return dir_ / "late.mp4"; };
    std::promise<void> ended;
    // Wraps the body to signal its end. A missing file proves something only once the late save
    // has run to completion.
    flow_.start_thread = [&](std::function<void()> body) -> Result<void> {
        std::thread([&, body = std::move(body)] {
            body();
            ended.set_value();
        }).detach();
        return {};
    };
    save_clip_trigger(*control_, flow_);
    ended.get_future().wait();
    EXPECT_FALSE(fs::exists(dir_ / "late.mp4"));
}

TEST_F(SaveFlowTest, QuittingWaitsForASaveThatIsStillFindingItsTitle) {
    // A press just before the quit: the save has begun but not yet reached the lock.
    std::promise<void> detecting;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the save in title detection, which comes before the lock is taken.
    flow_.detect = [&](ProcessCache&) {
        detecting.set_value();
        released.wait();
        return std::optional<DetectedGame>();
    };
    save_clip_trigger(*control_, flow_);
    detecting.get_future().wait();

    auto waited = std::async(std::launch::async, [&] { return lock_.wait_for_exit(5s); });
    // The waiter is held up although the save has not reached the lock, so a save counts as
    // running before it holds the lock.
    EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(fs::exists(dir_ / "Galvony 2024-05-06 07-08-09.mp4"));
}

}  // namespace
}  // namespace galvony
