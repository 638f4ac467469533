// The click rules of every window on an X server of the test's own under openbox, with a tray
// host, clicked through it with xdotool and timed against what the server showed. One table: a
// press after what the user's own hand did (a wheel notch, a click that raises the window, a click
// in a menu of ours) acts, and so does one after a change elsewhere (a far-off window going, a
// rescan that leaves the card under the pointer); one soon after a change from elsewhere at the
// pointer's spot (a rescan that fills the card with another clip, a window going from over it) is
// held, even one made before any frame showed the change; and a click acts as what it was pressed
// on, or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "editor_window.h"
#include "frame_shown.h"
#include "galvony/testing/process.h"
#include "galvony/testing/temp_dir.h"
#include "galvony/testing/ui_wait.h"
#include "library_ui.h"
#include "medal_state.h"
#include "private_display.h"
#include "tray.h"
#include "ui_test_support.h"
#include "ui_thread.h"
#include "window_manager.h"
#include "window_process.h"

namespace galvony {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ui::testing::settle;

bool g_managed = false;

// About a human reaction time: a press that comes sooner after a change at the pointer's spot was
// not aimed at what came.
constexpr std::int32_t k_reaction_ms = 300;

std::string seconds(std::chrono::milliseconds time) { return std::to_string(time.count() / 1000.0); }

std::int32_t ms_between(std::uint32_t earlier, quint64 later) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(later) - earlier);
}

std::string xy(QPoint at) { return std::to_string(at.x()) + " " + std::to_string(at.y()); }

QPoint centre_of(QQuickItem* item) {
    return item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

bool holds(QQuickItem* item, QPoint screen_point) {
    return item && item->isVisible() && item->contains(item->mapFromGlobal(QPointF(screen_point)));
}

void xdotool(const std::string& commands) {
    std::vector<std::string> argv{"xdotool"};
    std::string word;
    for (char c : commands + ' ') {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            argv.push_back(std::exchange(word, {}));
        }
    }
    ASSERT_EQ(galvony::testing::run_process(argv).exit_code, 0) << commands;
}

// xdotool reading its commands line by line as they come; started before it is needed, as a busy
// machine starts a program slowly.
class Xdo {
public:
    Xdo() {
        process_.start(QStringLiteral("xdotool"), {QStringLiteral("-")});
        EXPECT_TRUE(process_.waitForStarted(20000));
    }
    ~Xdo() { finish(); }
    void run(const std::string& commands) {
        process_.write(QByteArray::fromStdString(commands) + '\n');
        process_.waitForBytesWritten(20000);
    }
    // Once it has run everything it was given.
    bool finish() {
        if (process_.state() != QProcess::NotRunning) process_.closeWriteChannel();
        return galvony::testing::wait_for([&] { return process_.state() == QProcess::NotRunning; }, 20s) &&
               process_.exitCode() == 0;
    }

private:
    QProcess process_;
};

// The pointer's presses, releases and moves as the platform sends them to the windows of the
// process, the first two with their times on the server's clock. Made after the click guard, it sees
// them before the guard has its say.
class PointerLog : public QObject {
public:
    PointerLog() { QCoreApplication::instance()->installEventFilter(this); }
    std::vector<quint64> presses;
    std::vector<quint64> releases;
    std::optional<QPoint> moved_to;

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (!qobject_cast<QWindow*>(target) || !event->spontaneous()) return false;
        const auto* pointer = static_cast<QMouseEvent*>(event);
        if (event->type() == QEvent::MouseButtonPress) presses.push_back(pointer->timestamp());
        if (event->type() == QEvent::MouseButtonRelease) releases.push_back(pointer->timestamp());
        if (event->type() == QEvent::MouseMove) moved_to = pointer->globalPosition().toPoint();
        return false;
    }
};

// The pointer moved onto `at` from beside it, each move seen by the window: the window would take
// two moves read at once for one, and one to where the pointer already is for none.
void point_at(PointerLog& log, QPoint at) {
    for (const QPoint to : {at + QPoint(3, 3), at}) {
        ASSERT_NO_FATAL_FAILURE(xdotool("mousemove --sync " + xy(to)));
        ASSERT_TRUE(galvony::testing::wait_for([&] { return log.moved_to == to; }, 10s)) << "the move was seen";
    }
    settle();
}

// Runs `then` with the server time at which the first frame of `window` from now on that shows
// what `shows` tells of was on the screen; a busy machine may lay a change out over more than one
// frame.
void on_first_frame_showing(QQuickWindow& window, QObject& scope, const std::function<bool()>& shows,
                            const std::function<void(std::uint32_t)>& then) {
    ui::FrameShown& frames = ui::FrameShown::of(window);
    auto seen = std::make_shared<bool>(false);
    QObject::connect(&frames, &ui::FrameShown::handing_over, &scope, [&frames, &scope, seen, shows, then] {
        if (*seen || !shows()) return;
        *seen = true;
        frames.after_next_frame(&scope, [then](ui::FrameShown::ShownAt at) {
            if (at) then(*at);
        });
    });
}

// Runs `then` with a server time at which the screen showed `view` at rest after it moved: once it
// has stopped, what the window has drawn so far is on the screen. The toolkit draws no frame of its
// own for the stop where the last step already showed where it stops.
void on_rest(QQuickWindow& window, QObject& scope, QQuickItem* view, const std::function<void(std::uint32_t)>& then) {
    auto* poll = new QTimer(&scope);
    auto moved = std::make_shared<bool>(false);
    QObject::connect(poll, &QTimer::timeout, &scope, [&window, &scope, poll, view, moved, then] {
        const bool moving = view->property("moving").toBool();
        *moved = *moved || moving;
        if (!*moved || moving) return;
        poll->stop();
        ui::FrameShown::of(window).after_drawn(&scope, [then](ui::FrameShown::ShownAt at) {
            if (at) then(*at);
        });
    });
    poll->start(2);
}

// Makes `change` and presses where the pointer rests `delay` after the first frame that shows what
// `shows` tells of; returns how long after that frame the press came, none when none came.
std::optional<std::int32_t> press_once_shown(QQuickWindow& window, PointerLog& log, const std::function<bool()>& shows,
                                             const std::function<void()>& change, std::chrono::milliseconds delay) {
    Xdo xdo;
    QObject scope;
    std::optional<std::uint32_t> shown_at;
    on_first_frame_showing(window, scope, shows, [&](std::uint32_t at) {
        shown_at = at;
        xdo.run("sleep " + seconds(delay) + " click 1");
    });
    const std::size_t pressed = log.presses.size();
    change();
    EXPECT_TRUE(galvony::testing::wait_for([&] { return shown_at && log.releases.size() > pressed; }, 10s));
    EXPECT_TRUE(xdo.finish());
    settle();
    if (!shown_at || log.presses.size() <= pressed) return std::nullopt;
    return ms_between(*shown_at, log.presses[pressed]);
}

// Windows of another program on the server: a connection of the test's own, each window by the
// id xdotool takes.
struct OtherProgram {
    std::string window(QRect at, bool popup) { return std::to_string(server.create_window(at, popup)); }
    galvony::testing::ServerWindows server;
};

// The window at `size`, as the window manager has made it: shown anew under the pointer no more.
void sized(QQuickWindow& window, QSize size = QSize(1280, 800)) {
    window.resize(size);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == size && window.isExposed(); }, 20000));
    settle();
}

// Looks at what lies under the pointer before clicking, as users do.
void look() { galvony::testing::settle(ui::testing::k_look_time); }

// Whether a try's click acted; none where the timing the row asks for did not come (a busy machine
// pressed too late, or spread a multi-click out), and the row is tried again.
using Try = std::optional<bool>;

// The main window on the library page over 24 clips of a folder (the newest first), opening
// recorded. A rescan puts the clips in again as the program does after a save.
struct Library {
    Library() {
        folder = temp.path() / "Galvony";
        fs::create_directories(folder);
        for (int i = 0; i < 24; ++i) add_clip(100 + i);
        // Each clip shows a thumbnail of its own once the worker has read it.
        library_set_thumbnail_source([](const fs::path& clip, const std::function<bool()>&) -> Result<Thumbnail> {
            const auto shade = static_cast<std::uint8_t>(std::hash<std::string>()(clip.string()));
            return Thumbnail{std::vector<std::uint8_t>(4 * 4 * 3, shade), std::chrono::seconds(30), 4, 4};
        });
        library_ui_init(*w.window, folder);
        install_clip_row_handlers(*w.window);
        w.props().callbacks.open_in_editor.install([this](int row) { opened.push_back(row); });
        sized(w.quick());
        rescan(24);
    }
    ~Library() { library_clear(*w.window); }

    // Clip i is saved i minutes after the first: the higher, the nearer the grid's start.
    void add_clip(int i) {
        char name[64];
        std::snprintf(name, sizeof name, "Game 2024-03-05 %02d-%02d-00.mp4", 10 + i / 60, i % 60);
        const fs::path clip = folder / name;
        { std::ofstream(clip) << "not a clip"; }
        const timespec times[2] = {{1'700'000'000 + i * 60, 0}, {1'700'000'000 + i * 60, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, clip.c_str(), times, 0), 0);
    }
    void rescan(int count) {
        library_refresh(*w.window);
        EXPECT_TRUE(galvony::testing::wait_for([&] { return w.props().clips()->rowCount() == count; }));
        settle();
    }
    QQuickItem* card(int index) {
        for (QQuickItem* card : ui::testing::find_items(w.quick().contentItem(), "ClipCard")) {
            if (card->isVisible() && card->property("index").toInt() == index) return card;
        }
        return nullptr;
    }
    // The card the pointer is on at `at`, or -1.
    int card_at(QPoint at) {
        for (QQuickItem* card : ui::testing::find_items(w.quick().contentItem(), "ClipCard")) {
            if (holds(card, at)) return card->property("index").toInt();
        }
        return -1;
    }

    galvony::testing::TempDir temp;
    fs::path folder;
    ui::testing::TestWindow w;
    std::vector<int> opened;
    PointerLog log;
};

// The main window on the settings page, whose "Sound when saving" switch the rows click.
struct Settings {
    Settings() {
        sized(w.quick());
        w.props().set_view_state(2);
        settle();
        toggle = w.item("SoundRowSwitch");
        view = w.item("SettingsScrollView")->property("contentItem").value<QQuickItem*>();
        EXPECT_TRUE(toggle && view);
        EXPECT_TRUE(ui::testing::wait_until_takes_clicks(toggle));
    }
    bool sound() { return w.props().clip_sound(); }
    // The pointer from beside onto the switch at `at` and a click there: whether it flipped the
    // switch, as try number `i` of a row.
    bool moved_onto_and_clicked(QPoint at, int i) {
        const bool before = sound();
        const std::size_t released = log.releases.size();
        xdotool("mousemove " + xy(at + QPoint(-200, 40)) + " mousemove --sync " + xy(at) + " click 1");
        EXPECT_TRUE(galvony::testing::wait_for([&] { return log.releases.size() > released; }, 10s));
        settle();
        if (sound() != before) return true;
        ADD_FAILURE() << "click " << i + 1 << " did nothing";
        return false;
    }
    // Makes `change` and, once `seen` tells it came, presses where the pointer rests 100 ms after;
    // returns once the press is let go. False, with no press, if it never came.
    bool press_100ms_after(const std::function<void()>& change, const std::function<bool()>& seen) {
        Xdo xdo;
        const std::size_t released = log.releases.size();
        change();
        if (!galvony::testing::wait_for(seen, 10s)) return false;
        xdo.run("sleep 0.1 click 1");
        EXPECT_TRUE(galvony::testing::wait_for([&] { return log.releases.size() > released; }, 10s));
        EXPECT_TRUE(xdo.finish());
        settle();
        return true;
    }

    ui::testing::TestWindow w;
    QQuickItem* toggle = nullptr;
    QQuickItem* view = nullptr;
    PointerLog log;
};

// One wheel notch over `view` with the pointer at `at`, then a press 150 ms after the first frame
// that shows the view at rest; returns once the press is let go. False if it never came to rest.
bool notch_then_press(QQuickWindow& window, QQuickItem* view, PointerLog& log) {
    Xdo xdo;
    QObject scope;
    bool rested = false;
    on_rest(window, scope, view, [&](std::uint32_t) {
        rested = true;
        xdo.run("sleep 0.15 click 1");
    });
    const std::size_t released = log.releases.size();
    xdo.run("click 5");
    const bool done =
        galvony::testing::wait_for([&] { return rested && log.releases.size() > released; }, 10s) && xdo.finish();
    settle();
    return done;
}

// A rescan after the save of a newer clip moves every clip one card on: the card under the resting
// pointer shows another. `commands` run once the first frame showing it is on the screen, `delay`
// after it; the try counts where the press came within `within` of that frame.
Try press_after_rescan(Library& l, const char* aimed, std::chrono::milliseconds delay,
                       std::optional<std::int32_t> within) {
    QQuickItem* card = l.card(5);
    if (!card) return false;
    QQuickItem* target = std::string(aimed) == "card" ? card : ui::testing::find_items(card, aimed).front();
    point_at(l.log, centre_of(target));
    galvony::testing::settle(ui::testing::k_look_time);
    const QString before = card->property("subtitle").toString();
    static int saved = 200;
    l.add_clip(++saved);
    const auto after = press_once_shown(
        l.w.quick(), l.log, [&] { return card->property("subtitle").toString() != before; },
        [&] { l.rescan(l.w.props().clips()->rowCount() + 1); }, delay);
    if (!after || (within && *after >= *within)) return std::nullopt;
    return !l.opened.empty() || l.w.props().delete_index() >= 0;
}

// The editor with the upload dialog uploading "Public", the pointer on its "Cancel" after a look;
// what the dialog's buttons do is recorded.
struct Uploading {
    Uploading() {
        sized(*e.win());
        ui::MedalState& m = medal();
        m.callbacks.cancel_upload.install([this] { done.push_back("cancel_upload"); });
        QObject::connect(&m, &ui::MedalState::upload_state_changed, [this] {
            if (medal().upload_state() == 0) done.push_back("upload dialog closed");
        });
        QObject::connect(&m, &ui::MedalState::upload_privacy_changed, [this] { done.push_back("privacy"); });
        m.set_upload_privacy(1);
        m.set_upload_state(2);
        m.set_upload_state(4);
        settle();
        point_at(log, centre_of(e.item("UploadCancelButton")));
        look();
        done.clear();
    }
    ui::MedalState& medal() { return e.w.window->medal(); }
    // "Cancel" pressed, and `meanwhile` before it is let go 50 ms later.
    void press_cancel(const std::function<void()>& meanwhile) {
        Xdo xdo;
        const std::size_t pressed = log.presses.size();
        xdo.run("mousedown 1");
        EXPECT_TRUE(galvony::testing::wait_for([&] { return log.presses.size() > pressed; }, 10s));
        meanwhile();
        xdo.run("sleep 0.05 mouseup 1");
        EXPECT_TRUE(galvony::testing::wait_for([&] { return log.releases.size() > pressed; }, 10s));
        EXPECT_TRUE(xdo.finish());
        settle();
    }

    ui::testing::Editor e{2};
    PointerLog log;
    std::vector<std::string> done;
};

// The editor low enough that the export dialog's footer lies over the timeline, clicked three
// times 250 ms apart at `aimed` once the user had a look; none where a busy machine spread them
// past the double-click time.
Try triple_click(ui::testing::Editor& e, PointerLog& log, const char* aimed) {
    QQuickItem* target = e.item(aimed);
    if (!target) return false;
    const QPoint at = centre_of(target);
    EXPECT_TRUE(holds(e.item("TimelineScrubArea"), at)) << "the timeline lies under it";
    point_at(log, at);
    look();
    const std::size_t pressed = log.presses.size();
    Xdo xdo;
    xdo.run("click --repeat 3 --delay 250 1");
    EXPECT_TRUE(galvony::testing::wait_for([&] { return log.releases.size() >= pressed + 3; }, 10s));
    EXPECT_TRUE(xdo.finish());
    settle();
    if (log.presses.size() != pressed + 3) return std::nullopt;
    const auto interval = static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    for (std::size_t i = pressed + 1; i < log.presses.size(); ++i) {
        if (log.presses[i] - log.presses[i - 1] >= interval) return std::nullopt;
    }
    return !e.seeks.empty();
}

// Stalls the UI thread once, when `window` gets an event of `type`, for `time`.
class UiThreadStall : public QObject {
public:
    UiThreadStall(QWindow& window, QEvent::Type type, std::chrono::milliseconds time)
        : window_(window), type_(type), time_(time) {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == &window_ && event->type() == type_ && !done_) {
            done_ = true;
            std::this_thread::sleep_for(time_);
        }
        return false;
    }

private:
    QWindow& window_;
    QEvent::Type type_;
    std::chrono::milliseconds time_;
    bool done_ = false;
};

// The tray's icon on the tray host trayer, with its menu; choosing "Clips folder" and asking to show
// the window are recorded.
struct TrayOnHost {
    TrayOnHost() {
        tray = Tray::create({.show = [this] { ++shown; }, .open_clips_folder = [this] { ++chosen; }, .quit = {}});
        EXPECT_TRUE(QTest::qWaitFor([&] { return !tray->icon().geometry().isEmpty(); }, 20000)) << "embedded";
        look();
    }
    // trayer docks at the screen's top right and shows the icons of the programs that ask.
    galvony::testing::Child host{{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                  "32", "--SetDockType", "true", "--transparent", "false"}};
    bool hosted = QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
    std::unique_ptr<Tray> tray;
    int chosen = 0;
    int shown = 0;
    PointerLog log;
};

struct Row {
    const char* what;
    bool acts;
    std::function<Try()> run;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> all = {
        {"library: one wheel notch, a press 150 ms after the content rests", true,
         []() -> Try {
             Library l;
             QQuickItem* card = l.card(5);
             if (!card) return false;
             const QPoint at = centre_of(card);
             point_at(l.log, at);
             if (!notch_then_press(l.w.quick(), l.w.item("ClipAreaFlickable"), l.log)) return std::nullopt;
             const int under = l.card_at(at);
             if (under < 0) return std::nullopt;
             return l.opened == std::vector<int>{under};
         }},
        {"settings: one wheel notch brings the switch, a press 150 ms after the page rests", true,
         []() -> Try {
             Settings s;
             // How far a notch moves the page, as the toolkit moves it.
             point_at(s.log, centre_of(s.toggle) + QPoint(-300, 0));
             QObject scope;
             bool rested = false;
             on_rest(s.w.quick(), scope, s.view, [&](std::uint32_t) { rested = true; });
             xdotool("click 5");
             if (!galvony::testing::wait_for([&] { return rested; }, 10s)) return std::nullopt;
             const int notch = static_cast<int>(std::lround(s.view->property("contentY").toReal()));
             s.view->setProperty("contentY", 0);
             settle();
             // Where the switch will lie after one notch more.
             const QPoint at = centre_of(s.toggle) - QPoint(0, notch);
             point_at(s.log, at);
             const bool before = s.sound();
             if (!notch_then_press(s.w.quick(), s.view, s.log) || !holds(s.toggle, at)) return std::nullopt;
             return s.sound() != before;
         }},
        {"a window of another program over a corner, focused: a press on a visible switch, 20 times", true,
         []() -> Try {
             Settings s;
             OtherProgram other;
             const QRect main = s.w.quick().frameGeometry();
             const std::string covering = other.window(QRect(0, 0, 300, 200), false);
             xdotool("windowmap --sync " + covering + " windowmove --sync " + covering + " " +
                     xy(main.bottomLeft() + QPoint(-100, -150)));
             const QPoint at = centre_of(s.toggle);
             bool all = true;
             for (int i = 0; i < 20; ++i) {
                 xdotool("windowactivate --sync " + covering);
                 all = s.moved_onto_and_clicked(at, i) && all;
             }
             xdotool("windowunmap --sync " + covering);
             return all;
         }},
        {"settings: the window moved by the window manager and looked at, then the pointer onto the switch and "
         "a press, 3 times",
         true,
         []() -> Try {
             Settings s;
             bool all = true;
             for (int i = 0; i < 3; ++i) {
                 // Moved with what it shows, as a window manager moves it: no frame is drawn anew.
                 const QPoint by = i % 2 == 0 ? QPoint(40, 30) : QPoint(-40, -30);
                 const QPoint was = s.w.quick().position();
                 xdotool("windowmove --relative " + std::to_string(s.w.quick().winId()) + " " + xy(by));
                 if (!galvony::testing::wait_for([&] { return s.w.quick().position() != was; }, 10s)) {
                     return std::nullopt;
                 }
                 galvony::testing::settle(ui::testing::k_look_time);
                 all = s.moved_onto_and_clicked(centre_of(s.toggle), i) && all;
             }
             return all;
         }},
        {"settings: the window moved by the program under the pointer resting on the switch, a press 100 ms after",
         false,
         []() -> Try {
             Settings s;
             const QPoint at = centre_of(s.toggle);
             point_at(s.log, at);
             galvony::testing::settle(ui::testing::k_look_time);
             const bool before = s.sound();
             // A few pixels: the switch still lies under the pointer, elsewhere on the screen.
             const QPoint was = s.w.quick().position();
             ui::testing::WindowEventCount moves(s.w.quick(), QEvent::Move);
             if (!s.press_100ms_after([&] { s.w.quick().setPosition(was + QPoint(6, 4)); },
                                      [&] { return moves.count > 0; })) {
                 return std::nullopt;
             }
             if (!holds(s.toggle, at) || s.w.quick().position() != was + QPoint(6, 4)) return std::nullopt;
             return s.sound() != before;
         }},
        {"a window of another program going far from the resting pointer, a press 100 ms after", true,
         []() -> Try {
             Settings s;
             OtherProgram other;
             const QPoint at = centre_of(s.toggle);
             // Over the window's far corner, some 800 px from the switch.
             const QRect far(s.w.quick().mapToGlobal(QPoint(20, 20)), QSize(120, 60));
             EXPECT_GT((far.center() - at).manhattanLength(), 800);
             const std::string popup = other.window(far, true);
             point_at(s.log, at);
             xdotool("windowmap --sync " + popup);
             settle();
             const bool before = s.sound();
             ui::testing::WindowEventCount exposes(s.w.quick(), QEvent::Expose);
             const bool exposed = s.press_100ms_after([&] { xdotool("windowunmap --sync " + popup); },
                                                      [&] { return exposes.count > 0; });
             EXPECT_TRUE(exposed);
             if (!exposed) return std::nullopt;
             return s.sound() != before;
         }},
        {"a window of another program going from over the resting pointer, a press 100 ms after", false,
         []() -> Try {
             Settings s;
             OtherProgram other;
             const QPoint at = centre_of(s.toggle);
             const std::string popup = other.window(QRect(at - QPoint(60, 30), QSize(120, 60)), true);
             point_at(s.log, at);
             xdotool("windowmap --sync " + popup);
             settle();
             const bool before = s.sound();
             ui::testing::WindowEventCount exposes(s.w.quick(), QEvent::Expose);
             // The switch is drawn again where the window was.
             const auto after = press_once_shown(
                 s.w.quick(), s.log, [&] { return exposes.count > 0; }, [&] { xdotool("windowunmap --sync " + popup); },
                 100ms);
             if (!after || *after >= k_reaction_ms) return std::nullopt;
             return s.sound() != before;
         }},
        {"library: a rescan fills the card under the resting pointer with another clip, a press 100 ms after", false,
         []() -> Try {
             Library l;
             return press_after_rescan(l, "card", 100ms, k_reaction_ms);
         }},
        {"library: the same on the card's trash button", false,
         []() -> Try {
             Library l;
             return press_after_rescan(l, "ClipCardDeleteButton", 100ms, k_reaction_ms);
         }},
        {"library: the same, a press after a look at the clip that came", true,
         []() -> Try {
             Library l;
             return press_after_rescan(l, "card", ui::testing::k_look_time, std::nullopt);
         }},
        {"library: a rescan made while the frame that shows it is drawn, a press before that frame", false,
         []() -> Try {
             Library l;
             QQuickItem* card = l.card(5);
             if (!card) return false;
             point_at(l.log, centre_of(card));
             galvony::testing::settle(ui::testing::k_look_time);
             const QString before = card->property("subtitle").toString();
             l.add_clip(300);
             // The press is made after the window laid the frame out, before it is drawn and shown.
             bool clicked = false;
             QObject drawing;
             QObject::connect(&l.w.quick(), &QQuickWindow::afterAnimating, &drawing, [&] {
                 if (clicked || card->property("subtitle").toString() == before) return;
                 clicked = true;
                 xdotool("click 1");
             });
             const std::size_t released = l.log.releases.size();
             l.rescan(25);
             EXPECT_TRUE(galvony::testing::wait_for([&] { return l.log.releases.size() > released; }, 10s));
             settle();
             return !l.opened.empty();
         }},
        {"library: a rescan that leaves the card under the resting pointer as it was, a press 100 ms after", true,
         []() -> Try {
             Library l;
             QQuickItem* card = l.card(5);
             QQuickItem* summary = l.w.item("LibrarySummary");
             if (!card || !summary) return false;
             point_at(l.log, centre_of(card));
             galvony::testing::settle(ui::testing::k_look_time);
             const QString before = summary->property("text").toString();
             // Older than every other: it comes last, far below.
             l.add_clip(0);
             const auto after = press_once_shown(
                 l.w.quick(), l.log, [&] { return summary->property("text").toString() != before; },
                 [&] { l.rescan(25); }, 100ms);
             if (!after) return std::nullopt;
             return l.opened == std::vector<int>{5};
         }},
        {"upload: Cancel pressed while uploading, the upload fails before it is let go", false,
         []() -> Try {
             Uploading u;
             u.press_cancel([&] {
                 u.medal().set_upload_message(QStringLiteral("Storage refused the upload"));
                 u.medal().set_upload_state(2);
             });
             EXPECT_EQ(u.medal().upload_state(), 2) << "the form stays";
             EXPECT_EQ(u.medal().upload_message(), "Storage refused the upload");
             const bool acted = !u.done.empty();
             // The window takes the user's next click: the form's Cancel, wherever it lies now.
             point_at(u.log, centre_of(u.e.item("UploadCancelButton")));
             const std::size_t released = u.log.releases.size();
             xdotool("click 1");
             EXPECT_TRUE(galvony::testing::wait_for([&] { return u.log.releases.size() > released; }, 10s));
             settle();
             EXPECT_EQ(u.medal().upload_state(), 0) << "the next click closed the dialog";
             return acted;
         }},
        {"upload: the pointer moves onto Cancel as the upload fails, read after the failure; a press 100 ms "
         "after the frame that shows the form",
         false,
         []() -> Try {
             Uploading u;
             const QPoint cancel = centre_of(u.e.item("UploadCancelButton"));
             point_at(u.log, cancel + QPoint(0, 200));
             const auto form_there = [&] {
                 const auto options = ui::testing::find_items(u.e.win()->contentItem(), "SelectOption");
                 return std::any_of(options.begin(), options.end(),
                                    [&](QQuickItem* option) { return holds(option, cancel); });
             };
             const auto after = press_once_shown(
                 *u.e.win(), u.log, form_there,
                 [&] {
                     // The move is made before the failure comes; the window reads it only after.
                     xdotool("mousemove --sync " + xy(cancel));
                     u.medal().set_upload_message(QStringLiteral("Storage refused the upload"));
                     u.medal().set_upload_state(2);
                 },
                 100ms);
             if (!after || *after >= k_reaction_ms) return std::nullopt;
             return !u.done.empty();
         }},
        {"upload: Cancel pressed and let go while uploading", true,
         []() -> Try {
             Uploading u;
             u.press_cancel([] {});
             return u.done == std::vector<std::string>{"cancel_upload"};
         }},
        {"export: Cancel over the timeline triple-clicked 250 ms apart", false,
         []() -> Try {
             ui::testing::Editor e(2, 1280, 610);
             sized(*e.win(), QSize(1280, 610));
             e.props().set_export_dialog_open(true);
             settle();
             PointerLog log;
             const Try acted = triple_click(e, log, "ExportCancelButton");
             EXPECT_FALSE(e.props().export_dialog_open()) << "the first click closed the dialog";
             return acted;
         }},
        {"export: the timeline triple-clicked 250 ms apart", true,
         []() -> Try {
             ui::testing::Editor e(2, 1280, 610);
             sized(*e.win(), QSize(1280, 610));
             PointerLog log;
             const Try acted = triple_click(e, log, "TimelineScrubArea");
             return acted && *acted ? std::optional(e.seeks.size() == 3) : acted;
         }},
        {"tray: a menu item chosen, the pointer onto the icon, a right click 150 ms after", true,
         []() -> Try {
             TrayOnHost t;
             if (!t.hosted) return false;
             QMenu& menu = t.tray->menu();
             const QRect icon = t.tray->icon().geometry();
             point_at(t.log, icon.center());
             xdotool("click 3");
             EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 10000)) << "the menu opens";
             look();
             QAction* clips = menu.actions().value(1);
             if (!clips) return false;
             const QPoint item = menu.mapToGlobal(menu.actionGeometry(clips).center());
             // Back onto the icon where the menu covered it, if it did: its closing uncovers that.
             const QRect covered = icon & menu.geometry();
             const QPoint back = covered.isEmpty() ? icon.center() : covered.center();
             Xdo xdo;
             QObject scope;
             QObject::connect(clips, &QAction::triggered, &scope, [&] { xdo.run("sleep 0.15 click 3"); });
             // Busy as the user clicks the item, as a loaded machine is: the user's hand has moved on
             // onto the icon by the time the menu closes and uncovers it.
             UiThreadStall stall(*menu.windowHandle(), QEvent::MouseButtonPress, 100ms);
             const std::size_t pressed = t.log.presses.size();
             xdo.run("mousemove " + xy(item) + " click 1 mousemove " + xy(back));
             EXPECT_TRUE(galvony::testing::wait_for([&] { return t.log.presses.size() >= pressed + 2; }, 10s));
             EXPECT_TRUE(xdo.finish());
             const bool opened = QTest::qWaitFor([&] { return menu.isVisible(); }, 1000);
             EXPECT_EQ(t.chosen, 1);
             if (menu.isVisible()) xdotool("key Escape");
             EXPECT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 10000));
             return opened;
         }},
    };
    return all;
}

TEST(ClickRulesOnX11, AClickActsOnWhatTheUserAimedAtAsTheySawIt) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    ASSERT_TRUE(g_managed) << "the window manager did not start (is it installed?)";
    // As the program starts: the hand-over to the UI thread, and every window watched.
    ui_thread_attach();
    ui::prepare_window_process();
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        Try acted;
        for (int attempt = 0; attempt < 5 && !acted; ++attempt) {
            // Its clicks make multi-clicks of their own, not the rest of one made before at the spot.
            QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
            acted = row.run();
        }
        ASSERT_TRUE(acted) << "no try came as the row asks";
        EXPECT_EQ(*acted, row.acts) << (row.acts ? "the click did nothing" : "the click acted");
    }
}

// The tray icon clicked through the tray host: its menu opens once the button of a left or a right
// click is let go over it, never while the button is held down, however long; a double click shows
// the window and opens no menu.
TEST(TrayOnX11, TheMenuOpensWhenTheClickIsLetGoAndADoubleClickShowsTheWindowInstead) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs DISPLAY (run under scripts/test-env)";
    ASSERT_TRUE(g_managed) << "the window manager did not start (is it installed?)";
    TrayOnHost t;
    ASSERT_TRUE(t.hosted);
    QMenu& menu = t.tray->menu();
    int opened = 0;
    QObject scope;
    QObject::connect(&menu, &QMenu::aboutToShow, &scope, [&] { ++opened; });
    const int double_click_ms = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    point_at(t.log, t.tray->icon().geometry().center());

    for (const char* button : {"1", "3"}) {
        SCOPED_TRACE(std::string("button ") + button);
        // Not the second click of the one before.
        QTest::qWait(double_click_ms + 50);
        opened = 0;
        const std::size_t pressed = t.log.presses.size();
        xdotool(std::string("mousedown ") + button);
        ASSERT_TRUE(galvony::testing::wait_for([&] { return t.log.presses.size() > pressed; }, 10s));
        // Held well past the double-click time, the program at work all the while.
        QTest::qWait(double_click_ms + 600);
        EXPECT_EQ(opened, 0) << "opened while the button was down";
        EXPECT_FALSE(menu.isVisible());
        xdotool(std::string("mouseup ") + button);
        EXPECT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 10000)) << "the menu opens once let go";
        EXPECT_EQ(opened, 1);
        look();
        xdotool("key Escape");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 10000));
    }

    // Pressed on the icon and let go away from it: no click.
    for (const std::string button : {"1", "3"}) {
        SCOPED_TRACE("button " + button + " let go elsewhere");
        QTest::qWait(double_click_ms + 50);
        opened = 0;
        const std::size_t released = t.log.releases.size();
        xdotool("mousedown " + button + " mousemove --sync 960 540 mouseup " + button);
        ASSERT_TRUE(galvony::testing::wait_for([&] { return t.log.releases.size() > released; }, 10s));
        QTest::qWait(double_click_ms + 300);
        EXPECT_EQ(opened, 0);
        point_at(t.log, t.tray->icon().geometry().center());
    }

    // A double click, tried again where a busy machine spread its two clicks too far apart.
    bool doubled = false;
    for (int attempt = 0; attempt < 5 && !doubled; ++attempt) {
        QTest::qWait(double_click_ms + 50);
        if (menu.isVisible()) xdotool("key Escape");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !menu.isVisible(); }, 10000));
        opened = 0;
        t.shown = 0;
        const std::size_t pressed = t.log.presses.size();
        xdotool("click --repeat 2 --delay 80 1");
        ASSERT_TRUE(galvony::testing::wait_for([&] { return t.log.releases.size() >= pressed + 2; }, 10s));
        doubled = ms_between(static_cast<std::uint32_t>(t.log.presses[pressed]), t.log.presses[pressed + 1]) <
                  double_click_ms;
        // Long enough for the menu of a single click to have opened.
        QTest::qWait(double_click_ms + 300);
    }
    ASSERT_TRUE(doubled) << "no try came as a double click";
    EXPECT_EQ(t.shown, 1);
    EXPECT_EQ(opened, 0) << "a double click opened the menu";
    EXPECT_FALSE(menu.isVisible());
}

}  // namespace
}  // namespace galvony

int main(int argc, char** argv) {
    return galvony::testing::run_on_managed_display<QApplication>(argc, argv, "1920x1080x24", galvony::g_managed);
}
