// The command line, the settings pushed into the window and the single running copy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app_main.h"
#include "galvony/testing/temp_dir.h"
#include "instance.h"
#include "ui_window.h"

namespace galvony {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

StartSwitches expect(bool uninstall, bool tray, std::optional<std::uint32_t> after = {}) {
    StartSwitches switches;
    switches.uninstall = uninstall;
    switches.tray = tray;
    switches.after = after;
    return switches;
}

struct SwitchCase {
    Args args;
    StartSwitches expected;
};

TEST(StartSwitches, WholeArgumentList) {
    const SwitchCase cases[] = {
        {{"Galvony"}, {}},
        {{"Galvony", "--tray"}, expect(false, true)},
        {{"Galvony", "x", "--tray", "y"}, expect(false, true)},
        {{"Galvony", "--Tray", "--tray=1", "-tray"}, {}},
        {{"Galvony", "--uninstall", "--tray"}, expect(true, true)},
        {{"Galvony", "--UNINSTALL"}, {}},
        {{"Galvony", "--after", "77"}, expect(false, false, 77u)},
        {{"Galvony", "--after", "+77", "--tray"}, expect(false, true, 77u)},
        {{"Galvony", "--after"}, {}},
        {{"Galvony", "--after", "-77"}, {}},
        {{"Galvony", "--after", "4294967296"}, {}},
        {{"Galvony", "--after", "word"}, {}},
        {{"Galvony", "--after=77"}, {}},
        {{"Galvony", "--AFTER", "77"}, {}},
        // The value is not a number, but "--tray" still counts as itself.
        {{"Galvony", "--after", "--tray"}, expect(false, true)},
        // Only the first "--after" counts, valid or not.
        {{"Galvony", "--after", "x", "--after", "77"}, {}},
        {{"Galvony", "--after", "5", "--after", "77"}, expect(false, false, 5u)},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(parse_start_switches(c.args), c.expected) << joined;
    }
}

TEST(StartSwitches, SettingsIndexes) {
    const std::pair<std::uint32_t, int> resolutions[] = {{0, 0}, {1440, 1}, {1080, 2}, {720, 3}, {480, 0}, {2160, 0}};
    for (auto [value, index] : resolutions) EXPECT_EQ(resolution_index_of(value), index) << value;
    const std::pair<std::uint32_t, int> rates[] = {{30, 0}, {60, 1}, {120, 2}, {0, 1}, {144, 1}};
    for (auto [value, index] : rates) EXPECT_EQ(fps_index_of(value), index) << value;
    const std::pair<std::uint32_t, int> lengths[] = {{15, 0}, {30, 1}, {60, 2}, {120, 3}, {300, 4}, {0, 1}, {600, 1}};
    for (auto [value, index] : lengths) EXPECT_EQ(clip_length_index_of(value), index) << value;
}

// A running copy of this process: the lock and the socket in a test folder.
struct RunningCopy {
    explicit RunningCopy(const std::filesystem::path& runtime) {
        auto dir = instance_folder(runtime);
        EXPECT_TRUE(dir) << dir.error().text();
        folder = *dir;
        auto claim = instance_claim(folder);
        EXPECT_TRUE(claim && claim->guard);
        guard = std::move(claim->guard);
    }
    std::filesystem::path folder;
    std::unique_ptr<InstanceGuard> guard;
};

TEST(QuitRunningInstance, NoCopyAnswersAtOnce) {
    testing::TempDir runtime;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(quit_running_instance(5s, runtime.path()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(QuitRunningInstance, CopyThatNeverQuitsTimesOut) {
    testing::TempDir runtime;
    RunningCopy copy(runtime.path());
    // It listens and reads the request but does nothing about it.
    std::thread listener([&] { copy.guard->listen([](InstanceRequest, InstanceReply) {}); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(quit_running_instance(300ms, runtime.path()));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 1s);
    copy.guard->stop_listening();
    listener.join();
}

TEST(QuitRunningInstance, CopyThatQuitsIsWaitedFor) {
    testing::TempDir runtime;
    RunningCopy copy(runtime.path());
    std::vector<InstanceRequest> received;
    std::thread listener([&] {
        copy.guard->listen([&](InstanceRequest request, InstanceReply) {
            received.push_back(request);
            if (request == InstanceRequest::Quit) copy.guard->stop_listening();
        });
        // Quitting takes a moment; the caller must wait for the lock to go.
        std::this_thread::sleep_for(250ms);
        copy.guard.reset();
    });
    EXPECT_TRUE(quit_running_instance(5s, runtime.path()));
    EXPECT_FALSE(instance_running(copy.folder));
    listener.join();
    EXPECT_EQ(received, std::vector<InstanceRequest>{InstanceRequest::Quit});
}

// Runs the event loop until `done` or two seconds passed.
bool spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(InstanceEventWaiter, ShowAndQuitReachTheUiThread) {
    testing::TempDir runtime;
    RunningCopy copy(runtime.path());
    auto created = ui_create_main_window();
    ASSERT_TRUE(created) << created.error().text();
    ui::MainWindow& window = **created;
    std::thread waiter(instance_event_waiter, WeakWindow(window), std::ref(*copy.guard));

    ASSERT_FALSE(window.is_shown());
    auto shown = std::async(std::launch::async, [&] { return instance_send(copy.folder, InstanceRequest::Show); });
    EXPECT_TRUE(spin_until([&] { return window.is_shown(); }));
    // Answered once the window is up.
    EXPECT_EQ(shown.get(), InstanceDelivery::Taken);

    ASSERT_EQ(instance_send(copy.folder, InstanceRequest::Quit), InstanceDelivery::Taken);
    bool timed_out = false;
    // The limit goes with the test: left pending it would fire into a later test's loop and write
    // to this test's stack, long gone.
    QObject limit_scope;
    QTimer::singleShot(3000, &limit_scope, [&] {
        timed_out = true;
        QCoreApplication::exit(1);
    });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_FALSE(timed_out);

    copy.guard->stop_listening();
    waiter.join();
}

TEST(InstanceEventWaiter, RequestsAfterTheLoopEndedAreDropped) {
    testing::TempDir runtime;
    RunningCopy copy(runtime.path());
    auto created = ui_create_main_window();
    ASSERT_TRUE(created) << created.error().text();
    ui::MainWindow& window = **created;
    std::thread waiter(instance_event_waiter, WeakWindow(window), std::ref(*copy.guard));
    // The loop ends, so the UI thread takes no more work.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QApplication::exec();
    EXPECT_EQ(instance_send(copy.folder, InstanceRequest::Show), InstanceDelivery::Quitting);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.is_shown());
    copy.guard->stop_listening();
    waiter.join();
}

// A show handed to the UI thread that it has not got to when it quits is never carried out: the start that
// asked for it learns so at once, not when the copy has gone.
TEST(InstanceEventWaiter, AShowTheLoopHadNotRunWhenItQuitIsAnsweredAtOnce) {
    testing::TempDir runtime;
    RunningCopy copy(runtime.path());
    auto created = ui_create_main_window();
    ASSERT_TRUE(created) << created.error().text();
    ui::MainWindow& window = **created;
    std::thread waiter(instance_event_waiter, WeakWindow(window), std::ref(*copy.guard));
    auto shown = std::async(std::launch::async, [&] { return instance_send(copy.folder, InstanceRequest::Show); });
    // The UI thread is busy elsewhere while the show is handed to it, and quits next.
    std::this_thread::sleep_for(300ms);
    ui_exit(0);
    // Not the silence of a copy that does not answer in time.
    EXPECT_EQ(shown.get(), InstanceDelivery::Quitting);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window.is_shown());
    copy.guard->stop_listening();
    waiter.join();
}

}  // namespace
}  // namespace galvony
