// The setup window on an X server of the test's own under a window manager (openbox), which holds a
// window to the size hints that stand when a resize reaches it: the window grows by the message of
// a failed installation and shrinks again as the message goes, on the server itself, and Install
// stays wholly on screen and takes a click.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSize>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "private_display.h"
#include "setup_window_ui.h"
#include "setup_world.h"
#include "ui_test_support.h"
#include "window_manager.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SetupWorld;
using testing::wait_for;
using ui::testing::scene_rect;

// Generous: a busy machine may take a while; a passing run takes a fraction of it.
constexpr auto k_patience = 20s;

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

// Set by main: openbox runs and manages windows.
bool g_window_manager_ready = false;

// The installer's check for a running copy, held by the test: it fails while `fail` holds, else it
// waits until `open` (at most a minute) and lets the installation go on. Shared with the installer's
// thread, which may outlive the test.
struct RunningCopy {
    std::atomic<bool> fail{false};
    std::atomic<bool> open{false};
};

void xdotool(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "xdotool");
    const auto run = galvony::testing::run_process(argv);
    ASSERT_EQ(run.exit_code, 0) << run.err;
}

class SetupWindowOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_x11()) GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
        ASSERT_TRUE(g_window_manager_ready) << "openbox did not start (is it installed?)";
    }
    void TearDown() override { copy_->open = true; }

    void open(SetupEnvironment env) {
        env.quit_running = [copy = copy_](std::chrono::milliseconds) {
            if (copy->fail) return false;
            const auto deadline = std::chrono::steady_clock::now() + 1min;
            while (!copy->open && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
            return true;
        };
        auto created =
            setup_window_create(env, SetupUiHooks{.style = {}, .quit = [this] { ++quits_; }, .end_requests = {}});
        ASSERT_TRUE(created) << created.error().text();
        window_ = std::move(*created);
        quick().show();
        ASSERT_TRUE(wait_for([&] { return server_.framed(id()); }, k_patience)) << "openbox did not take the window";
        ui::testing::settle();
    }

    QQuickWindow& quick() { return window_->quick_window(); }
    xcb_window_t id() { return static_cast<xcb_window_t>(quick().winId()); }
    QQuickItem* item(const char* name) {
        const auto found = ui::testing::find_items(quick().contentItem(), name);
        if (found.empty()) {
            ADD_FAILURE() << "no item " << name;
            return quick().contentItem();
        }
        return found.front();
    }

    // Waits until the server's size of the window holds at `height` and Qt has seen it too.
    void expect_height_on_the_server(int height) {
        EXPECT_TRUE(
            wait_for([&] { return server_.size(id()).height() == height && quick().height() == height; }, k_patience))
            << "on the server " << server_.size(id()).height() << " px instead of " << height;
        EXPECT_EQ(server_.size(id()).width(), 420);
        ui::testing::settle();
    }

    // A click through the X server at the middle of Install, where the layout puts it.
    void click_install() {
        const QPoint at = ui::testing::centre_of(item("SetupInstallButton"));
        ASSERT_NO_FATAL_FAILURE(xdotool({"mousemove", "--sync", "--window", std::to_string(id()),
                                         std::to_string(at.x()), std::to_string(at.y()), "click", "1"}));
    }

    // What the server shows in the window: the button's colour down its left part (the label lies
    // further in), and the window's background in the margin below it. Looked at every 50 ms.
    bool install_on_the_server(const QRect& button) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < 50ms) return false;
        last_look_ = now;
        const QImage shown = quick().screen()->grabWindow(quick().winId()).toImage();
        const int x = button.left() + 10;
        if (shown.width() <= x || shown.height() <= button.bottom() + 16) return false;
        for (int y = button.top() + 1; y < button.bottom(); ++y) {
            const QColor pixel = shown.pixelColor(x, y);
            if (pixel.red() < 180 || pixel.green() > 130) return false;
        }
        return shown.pixelColor(x, button.bottom() + 16) == QColor(0x0d, 0x0e, 0x12);
    }

    galvony::testing::ServerWindows server_;
    std::chrono::steady_clock::time_point last_look_;
    std::shared_ptr<RunningCopy> copy_ = std::make_shared<RunningCopy>();
    std::unique_ptr<ui::SetupWindow> window_;
    int quits_ = 0;
};

TEST_F(SetupWindowOnX11, AFailedInstallationGrowsTheWindowByItsMessageAndInstallStaysClickable) {
    struct Case {
        const char* what;
        int lines;  // at least
    };
    for (const Case& c : {Case{"a running copy", 1}, Case{"a linked install folder", 3}}) {
        SCOPED_TRACE(c.what);
        SetupWorld world;
        SetupEnvironment env = world.env();
        const bool linked = c.what == std::string("a linked install folder");
        copy_ = std::make_shared<RunningCopy>();
        copy_->fail = !linked;
        // A deep data folder: the message names the linked folder over three lines or more.
        if (linked) env.xdg.data_home = (world.root() / "a data folder with a long name, as some have it").string();
        const fs::path folder = fs::path(env.xdg.data_home) / "Programs" / "Galvony";
        if (linked) {
            fs::create_directories(world.root() / "elsewhere");
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(world.root() / "elsewhere", folder);
        }
        quits_ = 0;
        ASSERT_NO_FATAL_FAILURE(open(env));
        const int ready = server_.size(id()).height();
        ASSERT_EQ(ready, quick().height());
        ASSERT_EQ(qRound(scene_rect(item("SetupInstallButton")).bottom()) + 32, ready);

        ASSERT_NO_FATAL_FAILURE(click_install());
        ASSERT_TRUE(wait_for([&] { return !window_->props().status().isEmpty(); }, k_patience));
        ASSERT_FALSE(window_->props().installing());
        ui::testing::settle();
        QQuickItem* message = item("SetupMessage");
        const QFont font = message->findChild<QQuickItem*>("TextLabelText")->property("font").value<QFont>();
        EXPECT_GE(message->height(), c.lines * QFontMetrics(font).height()) << window_->props().status().toStdString();
        const int grown = qRound(ready + message->height() + 22);
        expect_height_on_the_server(grown);

        // Install lies wholly inside the window with its 32 px margin below it, and once the server
        // has the grown window drawn, it shows all of it.
        const QRect button = scene_rect(item("SetupInstallButton")).toRect();
        EXPECT_EQ(button.bottom() + 1 + 32, grown);
        EXPECT_TRUE(wait_for([&] { return install_on_the_server(button); }, k_patience))
            << "Install is not wholly on the server's screen";

        // The next try: the message goes and the window shrinks back while it runs; then it succeeds.
        copy_->fail = false;
        if (linked) fs::remove(folder);
        ASSERT_TRUE(ui::testing::wait_until_takes_clicks(item("SetupInstallArea")));
        ASSERT_NO_FATAL_FAILURE(click_install());
        ASSERT_TRUE(wait_for([&] { return window_->props().installing(); }, k_patience)) << "Install took the click";
        EXPECT_EQ(window_->props().status(), "");
        expect_height_on_the_server(ready);
        copy_->open = true;
        ASSERT_TRUE(wait_for([&] { return quits_ == 1; }, k_patience));
        EXPECT_FALSE(quick().isVisible());
        EXPECT_TRUE(SetupWorld::wait_for_start(folder, "setup"));
        window_.reset();
    }
}

// Counts the close requests that reach a window, letting each go on.
class CloseRequests final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close) ++count;
        return false;
    }
    std::atomic<int> count{0};
};

TEST_F(SetupWindowOnX11, ClosedDuringTheCopyTheWindowStaysUntilTheInstallerReportsAndNoHalfFileIsLeft) {
    SetupWorld world;
    SetupEnvironment env = world.env();
    // The setup copy is read through a pipe the test writes, so the copy is under way, half read, for as
    // long as the test holds the rest back.
    const fs::path pipe = world.root() / "the setup copy";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    env.program_file = pipe;
    const std::string program = SetupWorld::program_text("setup");
    std::atomic<bool> half_read{false};
    std::atomic<bool> go_on{false};
    std::thread writer([&] {
        std::ofstream out(pipe, std::ios::binary);  // opens once the installer reads
        out.write(program.data(), static_cast<std::streamsize>(program.size() / 2)).flush();
        half_read = true;
        const auto deadline = std::chrono::steady_clock::now() + 3 * k_patience;
        while (!go_on && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        out.write(program.data() + program.size() / 2,
                  static_cast<std::streamsize>(program.size() - program.size() / 2));
    });
    copy_->open = true;
    ASSERT_NO_FATAL_FAILURE(open(env));
    CloseRequests closes;
    quick().installEventFilter(&closes);

    ASSERT_NO_FATAL_FAILURE(click_install());
    const bool copying = wait_for([&] { return half_read.load(); }, k_patience);
    if (copying) {
        server_.ask_to_close(id());
        EXPECT_TRUE(wait_for([&] { return closes.count >= 1; }, k_patience)) << "the close did not reach the window";
        ui::testing::settle();
        EXPECT_TRUE(quick().isVisible());
        EXPECT_TRUE(server_.framed(id()));
        EXPECT_TRUE(window_->props().installing());
        EXPECT_EQ(quits_, 0);
    }
    go_on = true;
    // Had the installer not begun reading, the writer would wait for a reader for ever: be one.
    const int unblock = copying ? -1 : ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (unblock >= 0) ::close(unblock);
    ASSERT_TRUE(copying) << "the installer did not read the setup copy";

    ASSERT_TRUE(wait_for([&] { return quits_ == 1 || !window_->props().installing(); }, k_patience));
    EXPECT_EQ(window_->props().status(), "");
    EXPECT_EQ(quits_, 1);
    EXPECT_EQ(testing::read_file(world.program()), program);
    EXPECT_FALSE(fs::exists(side_file(world.program(), k_new_suffix)));
    EXPECT_TRUE(SetupWorld::wait_for_start(world.folder(), "setup"));
    quick().removeEventFilter(&closes);
    window_.reset();

    // Once the installer has reported a failure, a close closes the window again.
    SetupWorld failing;
    copy_ = std::make_shared<RunningCopy>();
    copy_->fail = true;
    ASSERT_NO_FATAL_FAILURE(open(failing.env()));
    window_->props().install();
    ASSERT_TRUE(wait_for([&] { return !window_->props().status().isEmpty(); }, k_patience));
    const bool quit_on_close = QGuiApplication::quitOnLastWindowClosed();
    QGuiApplication::setQuitOnLastWindowClosed(false);
    server_.ask_to_close(id());
    EXPECT_TRUE(wait_for([&] { return !quick().isVisible(); }, k_patience));
    QGuiApplication::setQuitOnLastWindowClosed(quit_on_close);
    window_.reset();
}

}  // namespace
}  // namespace galvony

int main(int argc, char** argv) {
    return galvony::testing::run_on_managed_display(argc, argv, "1280x1024x24", galvony::g_window_manager_ready);
}
