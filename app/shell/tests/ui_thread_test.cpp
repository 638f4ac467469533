// The hand-over of worker results to the UI thread, and the handlers that reach the window
// through a weak handle.
#include "ui_thread.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQuickWindow>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>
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
