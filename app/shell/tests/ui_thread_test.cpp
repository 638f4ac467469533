// The hand-over of worker results to the UI thread, and the handlers that reach the window
// through a weak handle.
#include "ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui_window.h"

namespace galvony {
namespace {

using ui::MainWindow;

// Records the thread on which the last reference to it went away.
struct ReleaseProbe {
    std::atomic<std::thread::id>* released_on;
    ~ReleaseProbe() { *released_on = std::this_thread::get_id(); }
};

void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

struct UiHandOver : ::testing::Test {
    void SetUp() override {
        auto created = ui_create_main_window();
        ASSERT_TRUE(created) << created.error().text();
        window = std::move(*created);
    }
    std::unique_ptr<MainWindow> window;
};

TEST_F(UiHandOver, PostsRunInOrderOnTheUiThread) {
    const WeakWindow weak(*window);
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    int accepted = 0;
    std::thread worker([&, weak] {
        for (int i = 0; i < 100; ++i) {
            accepted += invoke_on_ui_thread(weak, [&order, &threads, i](MainWindow&) {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    worker.join();
    EXPECT_EQ(accepted, 100);
    EXPECT_TRUE(order.empty()) << "nothing runs on the worker";
    drain();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(UiHandOver, PostsForAWindowThatIsGoneAreDropped) {
    const WeakWindow weak(*window);
    std::atomic<std::thread::id> released_on;
    auto probe = std::make_shared<ReleaseProbe>(ReleaseProbe{&released_on});
    bool ran = false;
    bool accepted = false;
    std::thread worker([&, weak, probe = std::move(probe)]() mutable {
        accepted = invoke_on_ui_thread(weak, [probe = std::move(probe), &ran](MainWindow&) { ran = true; });
    });
    worker.join();
    EXPECT_TRUE(accepted);
    window.reset();
    drain();
    EXPECT_FALSE(ran);
    EXPECT_EQ(released_on.load(), std::this_thread::get_id()) << "released on the UI thread when dropped";
}

// Results of work done for an errand: posted from a worker, they act only if the errand still stands when they
// reach the UI thread; a result of one that the UI thread ended meanwhile changes nothing and, when the poster
// says how, puts away what it holds.
TEST_F(UiHandOver, AResultActsOnlyWhileWhatItWasAskedForStands) {
    const WeakWindow weak(*window);
    struct Case {
        const char* name;
        bool asked_for_none;
        std::function<void(CurrentErrand&)> before_delivery;  // what the user does meanwhile
        bool acts;
    };
    const Case cases[] = {
        {"standing", false, [](CurrentErrand&) {}, true},
        {"ended", false, [](CurrentErrand& kind) { kind.end(); }, false},
        {"overtaken by a newer one", false, [](CurrentErrand& kind) { kind.start(); }, false},
        {"asked for nothing", true, [](CurrentErrand&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurrentErrand kind;
        const Errand asked = c.asked_for_none ? Errand() : kind.start();
        std::vector<std::string> seen;
        std::thread worker([&, weak, asked] {
            invoke_on_ui_thread(
                weak, asked, [&seen](MainWindow&) { seen.push_back("acted"); },
                [&seen](MainWindow&) { seen.push_back("left"); });
        });
        worker.join();
        c.before_delivery(kind);
        drain();
        EXPECT_EQ(seen, std::vector<std::string>{c.acts ? "acted" : "left"});
    }

    // A newer errand of the kind ends the older one, and its work hears it.
    CurrentErrand kind;
    const Errand first = kind.start();
    const auto first_ended = first.ended_flag();
    const auto first_goes_on = first.keep_going();
    EXPECT_TRUE(first.current());
    EXPECT_FALSE(first_ended->load());
    const Errand second = kind.start();
    EXPECT_FALSE(first.current());
    EXPECT_TRUE(first_ended->load());
    EXPECT_FALSE(first_goes_on());
    EXPECT_TRUE(second.current());
    bool ran = false;
    std::thread([&, weak, first] { invoke_on_ui_thread(weak, first, [&ran](MainWindow&) { ran = true; }); }).join();
    drain();
    EXPECT_FALSE(ran) << "no left handler: dropped";
    EXPECT_TRUE(Errand().ended_flag()->load());
    EXPECT_FALSE(Errand().keep_going()());

    // Gone with its window, a result neither acts nor puts anything away on its own.
    std::vector<std::string> seen;
    std::thread([&, weak, second] {
        invoke_on_ui_thread(
            weak, second, [&seen](MainWindow&) { seen.push_back("acted"); },
            [&seen](MainWindow&) { seen.push_back("left"); });
    }).join();
    window.reset();
    drain();
    EXPECT_TRUE(seen.empty());
}

TEST_F(UiHandOver, AWeakHandleDoesNotUpgradeOnAnotherThread) {
    const WeakWindow weak(*window);
    EXPECT_EQ(weak.upgrade(), window.get());
    MainWindow* seen = window.get();
    std::thread([&, weak] { seen = weak.upgrade(); }).join();
    EXPECT_EQ(seen, nullptr);
    window.reset();
    EXPECT_EQ(weak.upgrade(), nullptr);
}

TEST_F(UiHandOver, WeakHandlersRunOnlyWhileTheWindowExists) {
    const WeakWindow weak(*window);
    window->props().callbacks.editor_close.install(
        weak_ui_closure<MainWindow>(weak, [](MainWindow& w) { w.props().set_view_state(0); }));
    window->props().callbacks.format_time.install(
        weak_ui_handler(weak, [](MainWindow&, float seconds, bool) { return QString::number(seconds); }));
    window->props().set_view_state(1);
    window->props().editor_close();
    EXPECT_EQ(window->props().view_state(), 0);
    EXPECT_EQ(window->props().format_time(2.5f, false), "2.5");

    // Not installed: the pages' own bindings would call it too.
    int runs = 0;
    auto handler = weak_ui_handler(weak, [&runs](MainWindow&, float, bool) {
        ++runs;
        return QString("ran");
    });
    EXPECT_EQ(handler(1.0f, false), "ran");
    window.reset();
    EXPECT_TRUE(handler(1.0f, false).isEmpty()) << "the empty value once the window is gone";
    EXPECT_EQ(runs, 1);
}

TEST_F(UiHandOver, QuitEndsTheLoopAndLaterPostsFail) {
    const WeakWindow weak(*window);
    EXPECT_TRUE(ui_quit());
    QTimer guard;  // the test fails rather than hangs
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);

    std::atomic<std::thread::id> released_on;
    auto probe = std::make_shared<ReleaseProbe>(ReleaseProbe{&released_on});
    bool accepted = true;
    std::thread::id worker_id;
    std::thread worker([&, weak, probe = std::move(probe)]() mutable {
        worker_id = std::this_thread::get_id();
        accepted = invoke_on_ui_thread(weak, [probe = std::move(probe)](MainWindow&) {});
    });
    worker.join();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(released_on.load(), worker_id) << "released at once on the worker";
    EXPECT_FALSE(invoke_on_ui_thread([] {}));
    EXPECT_FALSE(ui_quit());

    // A new UI session takes posts again.
    ui_thread_attach();
    EXPECT_TRUE(invoke_on_ui_thread([] {}));
    drain();
}

}  // namespace
}  // namespace galvony
