// The notice timer, on a manual clock: each notice stays its own full 4 s.
#include "notice_timer.h"

#include <gtest/gtest.h>

#include "main_window_state.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;

// Checks when a notice hides by stepping a manual clock around the 4000 ms mark. show() sets the
// visible flag to false and then true, so the flag changes even when a notice is already up, and
// that change starts the time anew.
void show(MainWindowState& props, const QString& text) {
    props.set_notice_text(text);
    props.set_notice_kind(0);
    props.set_notice_visible(false);
    props.set_notice_visible(true);
}

// The order of the members matters: `timer` is built from `props` and `clock`, so it comes after
// both and is destroyed first.
struct NoticeTimerTest : ::testing::Test {
    MainWindowState props{nullptr};
    testing::ManualClock clock;
    NoticeTimer timer{props, clock.make_timer()};
};

TEST_F(NoticeTimerTest, StoppedAtCreation) { EXPECT_FALSE(timer.running()); }

TEST_F(NoticeTimerTest, ANoticeVanishesAfterFourSeconds) {
    show(props, "Clip saved");
    EXPECT_TRUE(timer.running());
    clock.advance(3999ms);
    EXPECT_TRUE(props.notice_visible());
    clock.advance(1ms);
    EXPECT_FALSE(props.notice_visible());
    EXPECT_FALSE(timer.running());
}

TEST_F(NoticeTimerTest, ASecondNoticeThreeSecondsLaterStaysItsFullFourSeconds) {
    show(props, "Clip saved");
    clock.advance(3000ms);
    show(props, "Moved to Trash");
    clock.advance(1000ms);
    EXPECT_TRUE(props.notice_visible()) << "not cut short by the first notice's timer";
    // The second notice is 1000 ms old here; 2999 more make 3999, and the last 1 ms ends it.
    clock.advance(2999ms);
    EXPECT_TRUE(props.notice_visible());
    clock.advance(1ms);
    EXPECT_FALSE(props.notice_visible());
}

TEST_F(NoticeTimerTest, HidingStopsTheTimerAndTheSameTextShowsAgain) {
    show(props, "Clip saved");
    props.set_notice_visible(false);
    EXPECT_FALSE(timer.running());
    clock.advance(10000ms);
    show(props, "Clip saved");
    EXPECT_TRUE(props.notice_visible());
    clock.advance(4000ms);
    EXPECT_FALSE(props.notice_visible());
}

// Nothing waits for the time to run out: only start and stop are checked on the Qt timer.
TEST(NoticeTimerQt, TheRealTimerRunsWhileTheNoticeIsUp) {
    MainWindowState props(nullptr);
    NoticeTimer timer(props, make_qt_ui_timer());
    show(props, "Clip saved");
    EXPECT_TRUE(timer.running());
    props.set_notice_visible(false);
    EXPECT_FALSE(timer.running());
}

}  // namespace
}  // namespace galvony::ui
