// Clicks that change what lies under the pointer, across the window's pages and dialogs: the second
// click of a double-click stays with what the first was aimed at, a click after the double-click time
// goes where it lands, and a Cancel that waits for a worker shows at once that it was taken.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QStyleHints>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "editor_window.h"
#include "library_test_support.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;
using testing::centre_of;
using testing::scene_rect;
using testing::settle;
using Log = std::vector<std::string>;

// The main window with what the clicks reach recorded. The callbacks answer as the program's
// handlers do at once; what a handler finishes later is each case's own.
struct Window {
    Window() {
        auto& p = t.props();
        MedalState& medal = t.window->medal();
        p.callbacks.open_in_editor.install([this](int row) {
            log.push_back("open_in_editor " + std::to_string(row));
            t.props().set_view_state(1);
            t.props().set_editor_loading(true);
        });
        p.callbacks.editor_toggle_play.install([this] { log.push_back("toggle_play"); });
        p.callbacks.export_open.install([this] {
            log.push_back("export_open");
            t.props().set_export_dialog_open(true);
        });
        p.callbacks.export_cancel.install([this] { log.push_back("export_cancel"); });
        medal.callbacks.sign_out.install([this] { log.push_back("sign_out"); });
        medal.callbacks.sign_in_with_provider.install(
            [this](const QString&) { log.push_back("sign_in_with_provider"); });
        medal.callbacks.cancel_sign_in.install([this] {
            log.push_back("cancel_sign_in");
            t.window->medal().set_state(0);
        });
        medal.callbacks.open_upload_dialog.install([this] {
            log.push_back("open_upload_dialog");
            t.window->medal().set_upload_state(1);
        });
        medal.callbacks.cancel_upload.install([this] { log.push_back("cancel_upload"); });
        QObject::connect(&p, &MainWindowState::export_dialog_open_changed, [this] {
            if (!t.props().export_dialog_open()) log.push_back("export dialog closed");
        });
        QObject::connect(&medal, &MedalState::upload_state_changed, [this] {
            if (t.window->medal().upload_state() == 0) log.push_back("upload dialog closed");
        });
        QObject::connect(&medal, &MedalState::upload_privacy_changed,
                         [this] { log.push_back("privacy " + std::to_string(t.window->medal().upload_privacy())); });
        p.set_clips(clips.get());
        p.set_editor_duration(20.0f);
        p.set_editor_out(20.0f);
        settle();
    }

    Log take() { return std::exchange(log, {}); }
    QPoint centre(const char* name) { return t.centre(name); }
    // The settings page with the Medal card in sign-in step `step`, scrolled to its end as it is in
    // step `scrolled_in`: a step that makes the page shorter would pull the card down.
    void medal_card_in_step(int step, int scrolled_in) {
        MedalState& medal = t.window->medal();
        medal.set_providers(providers.get());
        medal.set_state(scrolled_in);
        t.props().set_view_state(2);
        settle();
        QQuickItem* view = t.item("SettingsScrollView")->property("contentItem").value<QQuickItem*>();
        view->setProperty("contentY", view->property("contentHeight").toReal() - view->height());
        medal.set_state(step);
        settle();
    }
    void editor_ready() {
        t.props().set_view_state(1);
        settle();
    }

    testing::TestWindow t;
    std::unique_ptr<QStandardItemModel> clips = testing::clip_model(6);
    // More sign-in providers than a row of the card holds.
    std::unique_ptr<QStandardItemModel> providers = [] {
        auto model = std::make_unique<QStandardItemModel>();
        model->setItemRoleNames({{Qt::UserRole + 1, "icon"}, {Qt::UserRole + 2, "name"}, {Qt::UserRole + 3, "label"}});
        for (const char* name : {"Twitch", "Discord", "Steam", "Google", "Apple", "Roblox", "Battle.net", "Epic",
                                 "PlayStation", "Xbox", "Facebook", "X", "Kick", "Riot", "EA", "Ubisoft"}) {
            auto* row = new QStandardItem;
            row->setData(QString(), Qt::UserRole + 1);
            row->setData(QString::fromUtf8(name), Qt::UserRole + 2);
            row->setData(QString::fromUtf8(name), Qt::UserRole + 3);
            model->appendRow(row);
        }
        return model;
    }();
    Log log;
};

// The provider button that ends the grid's first row.
QQuickItem* last_of_first_row(Window& w) {
    QQuickItem* last = nullptr;
    for (QQuickItem* button : testing::find_items(w.t.item("SignInProviderList"), "SignInProviderButton")) {
        if (button->y() == 0 && (!last || button->x() > last->x())) last = button;
    }
    return last;
}

struct Case {
    const char* what;
    // Brings the window to where the first click is made, and says where that is.
    std::function<QPoint(Window&)> set_up;
    // What the program goes on to do after the first click, before the user clicks again.
    std::function<void(Window&)> then;
    Log first;
    // What lies at the spot once the first click's change is shown, and what a click there does.
    const char* lands_on;
    Log later;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"Sign out over a provider",
         [](Window& w) {
             w.medal_card_in_step(3, 3);
             return w.centre("MedalSignOutButton");
         },
         [](Window& w) { w.t.window->medal().set_state(0); }, Log{"sign_out"}, "SignInProviderButton",
         Log{"sign_in_with_provider"}},
        {"a provider under the browser panel's Cancel",
         [](Window& w) {
             w.medal_card_in_step(0, 2);
             QQuickItem* provider = last_of_first_row(w);
             EXPECT_NE(provider, nullptr);
             return provider ? centre_of(provider) : QPoint();
         },
         [](Window& w) { w.t.window->medal().set_state(2); }, Log{"sign_in_with_provider"}, "BrowserSignInCancel",
         Log{"cancel_sign_in"}},
        {"Export on the editor's top bar",
         [](Window& w) {
             w.editor_ready();
             return w.centre("EditorExportButton");
         },
         nullptr, Log{"export_open"}, "ExportDialogScrimTouch", Log{"export dialog closed"}},
        {"Upload to Medal on the editor's top bar",
         [](Window& w) {
             w.editor_ready();
             return w.centre("EditorUploadButton");
         },
         [](Window& w) { w.t.window->medal().set_upload_state(2); }, Log{"open_upload_dialog"},
         "UploadDialogScrimTouch", Log{"upload dialog closed"}},
        {"a clip card",
         [](Window& w) {
             QQuickItem* card = nullptr;
             for (QQuickItem* c : testing::find_items(w.t.quick().contentItem(), "ClipCard")) {
                 if (c->property("index").toInt() == 0) card = c;
             }
             EXPECT_NE(card, nullptr);
             return card ? centre_of(card) : QPoint();
         },
         [](Window& w) { w.t.props().set_editor_loading(false); }, Log{"open_in_editor 0"}, "EditorPreviewTouch",
         Log{"toggle_play"}},
        {"the upload dialog's Cancel during an upload",
         [](Window& w) {
             w.editor_ready();
             w.t.window->medal().set_upload_state(4);
             settle();
             return w.centre("UploadCancelButton");
         },
         [](Window& w) { w.t.window->medal().set_upload_state(2); }, Log{"cancel_upload"}, "SelectOption",
         Log{"privacy 2"}},
    };
    return all;
}

// Two clicks at one spot, where the first replaces what lies there. As a double-click only the
// first acts; the second reaches neither what the first made nor what it uncovered. A click after
// the double-click time is the user's next one and acts where it lands.
TEST(ClickRules, TheSecondClickOfADoubleClickStaysWithWhatTheFirstWasAimedAt) {
    const std::chrono::milliseconds interval(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    for (const Case& c : cases()) {
        for (const bool doubled : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (doubled ? ", double-clicked" : ", clicked again later"));
            Window w;
            ASSERT_TRUE(w.t.window);
            const QPoint at = c.set_up(w);
            testing::WindowEventCount doubles(w.t.quick(), QEvent::MouseButtonDblClick);
            Log first;
            testing::click_twice(&w.t.quick(), at, doubled ? interval / 3 : interval + 100ms, [&] {
                if (c.then) c.then(w);
                settle();
                first = w.take();
                const auto there = testing::find_items(w.t.quick().contentItem(), c.lands_on);
                EXPECT_TRUE(
                    std::any_of(there.begin(), there.end(),
                                [&](QQuickItem* item) { return item->isVisible() && scene_rect(item).contains(at); }))
                    << c.lands_on << " lies where the first click was made";
            });
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(doubles.count, doubled ? 1 : 0) << "as the platform counts double-clicks";
            EXPECT_EQ(w.take(), doubled ? Log{} : c.later);
        }
    }
}

// The editor with the who's-talking overlay over its preview.
struct EditorWithOverlay : testing::Editor {
    EditorWithOverlay() : testing::Editor(1, 1280, 900) { show_overlay(0.5f, 0.5f); }
    // The pixels a time or a placement takes on the screen.
    double pixels_per_second() { return rect("TimelineLanes").width() / props().editor_duration(); }
    double overlay_free_x() { return item("OverlayPlacementPreview")->property("free_x").toReal(); }
};

// Two quick drags of what the hand holds, the second taken up where the first let go, within the
// double-click time of the first press: what it took moved under the user's own drag, and the second
// drag moves it on, 6 px in all. Where the program moved it between the drags, the second press is
// the second click of a double-click on something that changed, and is held with its drag.
TEST(ClickRules, ASecondDragOfWhatTheHandHoldsMovesItOn) {
    const int apart = 200;
    ASSERT_LT(apart, QGuiApplication::styleHints()->mouseDoubleClickInterval());
    struct Case {
        const char* what;
        const char* dragged;
        // Each drag's movement.
        QPoint step;
        // The program's own move between the drags, of 2 px; none for the user's drags alone.
        std::function<void(EditorWithOverlay&)> between;
        QPointF moved;
    };
    const auto in_moved_by_the_program = [](EditorWithOverlay& e) {
        e.props().set_editor_in(static_cast<float>(e.props().editor_in() + 2 / e.pixels_per_second()));
    };
    const auto overlay_moved_by_the_program = [](EditorWithOverlay& e) {
        OverlayState& o = e.w.window->overlay();
        o.set_x(static_cast<float>(o.x() + 2 / e.overlay_free_x()));
    };
    const Case cases[] = {
        {"the in handle", "TimelineInHandle", QPoint(3, 0), nullptr, QPointF(6, 0)},
        {"the out handle", "TimelineOutHandle", QPoint(-3, 0), nullptr, QPointF(-6, 0)},
        {"the overlay", "OverlayPlacementPreview", QPoint(3, 3), nullptr, QPointF(6, 6)},
        {"the in handle, moved by the program between the drags", "TimelineInHandle", QPoint(3, 0),
         in_moved_by_the_program, QPointF(5, 0)},
        {"the overlay, moved by the program between the drags", "OverlayPlacementPreview", QPoint(3, 3),
         overlay_moved_by_the_program, QPointF(5, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EditorWithOverlay e;
        QQuickItem* dragged = e.item(c.dragged);
        ASSERT_NE(dragged, nullptr);
        const QPointF began = scene_rect(dragged).topLeft();
        const QPoint from = centre_of(dragged);
        const int start = QTest::lastMouseTimestamp;
        QTest::mousePress(e.win(), Qt::LeftButton, {}, from);
        QTest::mouseMove(e.win(), from + c.step);
        QTest::mouseRelease(e.win(), Qt::LeftButton, {}, from + c.step);
        settle();
        const QPointF first = scene_rect(dragged).topLeft() - began;
        ASSERT_NEAR(first.x(), c.step.x(), 0.01) << "the first drag moved it";
        ASSERT_NEAR(first.y(), c.step.y(), 0.01);
        if (c.between) c.between(e);
        settle();
        // The second press comes `apart` after the first on the events' clock.
        QTest::lastMouseTimestamp = start + apart;
        QTest::mousePress(e.win(), Qt::LeftButton, {}, from + c.step);
        QTest::mouseMove(e.win(), from + 2 * c.step);
        QTest::mouseRelease(e.win(), Qt::LeftButton, {}, from + 2 * c.step);
        settle();
        const QPointF moved = scene_rect(dragged).topLeft() - began;
        EXPECT_NEAR(moved.x(), c.moved.x(), 0.01);
        EXPECT_NEAR(moved.y(), c.moved.y(), 0.01);
    }
}

// A Cancel that stops work on a worker shows at once that it took the click, and looks as before
// once the work has stopped.
TEST(ClickRules, ACancelThatWaitsForAWorkerShowsAtOnceThatItWasTaken) {
    struct Cancel {
        const char* button;
        std::function<void(Window&)> start;
        std::function<void(Window&)> stopped;
        Log cancels;
    };
    const Cancel cancels[] = {
        {"UploadCancelButton", [](Window& w) { w.t.window->medal().set_upload_state(4); },
         [](Window& w) { w.t.window->medal().set_upload_state(2); }, Log{"cancel_upload"}},
        {"ExportCancelButton",
         [](Window& w) {
             w.t.props().set_export_dialog_open(true);
             w.t.props().set_exporting(true);
         },
         [](Window& w) { w.t.props().set_exporting(false); }, Log{"export_cancel"}},
    };
    for (const Cancel& c : cancels) {
        SCOPED_TRACE(c.button);
        Window w;
        ASSERT_TRUE(w.t.window);
        w.editor_ready();
        c.start(w);
        settle();
        EXPECT_EQ(w.t.item(c.button)->opacity(), 1);
        QTest::mouseClick(&w.t.quick(), Qt::LeftButton, {}, w.centre(c.button));
        EXPECT_EQ(w.take(), c.cancels);
        EXPECT_EQ(w.t.item(c.button)->opacity(), 0.5) << "dimmed with the click, before any answer";
        c.stopped(w);
        settle();
        EXPECT_EQ(w.t.item(c.button)->opacity(), 1);
    }
}

}  // namespace
}  // namespace galvony::ui
