// The upload dialog on its own: what each upload state shows, the panel's geometry, the form's
// fields and search delay, the game list, the footer's and the result panel's buttons, and the
// callbacks they raise.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPauseAnimation>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QTest>
#include <string>
#include <utility>
#include <vector>

#include "ui_globals.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::centre_of;
using testing::QmlScene;
using testing::scene_rect;
using testing::settle;
using Log = std::vector<std::string>;

constexpr int k_window_width = 1000;
constexpr int k_window_height = 900;

// Some items name their colour property "colour", so the caller can pass the name. An unknown name
// gives an invalid QColor, which equals none of the colours compared here. The item must not be
// null.
QColor colour_of(QQuickItem* item, const char* property = "color") { return item->property(property).value<QColor>(); }
QString text_of(QQuickItem* item) { return item->property("text").toString(); }

// Runs the events until a pause of `ms` has passed on the animation clock, the clock that QML
// Timers run on: by then a Timer with a shorter interval started before it has fired, however
// starved the event loop, so its silence means it never started.
void run_past(int ms) {
    settle();  // a Timer starts from a posted event
    QPauseAnimation pause(ms);
    pause.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return pause.state() == QAbstractAnimation::Stopped; }, 10000));
    settle();
}

// A model of game rows as the bridge fills it.
QStandardItemModel* game_model(QObject* parent, int rows) {
    // The parent owns the model and the model owns its rows, so no caller deletes either. With
    // rows = 2 the rows hold "id0", "Game 0" and "id1", "Game 1".
    auto* model = new QStandardItemModel(parent);
    model->setItemRoleNames({{Qt::UserRole, "id"}, {Qt::UserRole + 1, "name"}});
    for (int i = 0; i < rows; ++i) {
        auto* row = new QStandardItem;
        row->setData(QString("id%1").arg(i), Qt::UserRole);
        row->setData(QString("Game %1").arg(i), Qt::UserRole + 1);
        model->appendRow(row);
    }
    return model;
}

// Drives one dialog through MedalState and watches three things: the items that exist, the state
// the dialog writes back, and the log of callbacks. The Loader makes the dialog when upload_state
// leaves 0 and destroys it on the return to 0, so whatever the dialog keeps for itself is lost
// between openings. The handlers only log, so a change of state seen after a click is the dialog's
// own doing.
struct UploadDialogTest : ::testing::Test {
    UploadDialogTest()
        : s("import QtQuick\nimport Galvony.Ui\nWindow { width: " + QByteArray::number(k_window_width) +
            "; height: " + QByteArray::number(k_window_height) +
            "; color: Theme.background\nLoader { anchors.fill: parent; active: MedalState.upload_state !== 0;"
            " sourceComponent: UploadDialog {} } }") {}

    void SetUp() override {
        auto& c = state.callbacks;
        c.start_upload.install([this] { log.push_back("start_upload"); });
        c.cancel_upload.install([this] { log.push_back("cancel_upload"); });
        c.open_medal_site.install([this] { log.push_back("open_medal_site"); });
        c.open_uploaded_clip.install([this] { log.push_back("open_uploaded_clip"); });
        c.search_games.install([this](const QString& query) { log.push_back("search " + query.toStdString()); });
    }

    // Settles first, so that the items a state change makes or removes are up to date. Null means
    // that there is no such item, which many tests check for. Fetch an item again after a change
    // that may have destroyed it, as the old pointer then dangles.
    QQuickItem* item(const char* name) {
        settle();
        return s.item(name);
    }
    // A missing target ends only this helper, since ASSERT returns from the function it is in; the
    // calling test is marked failed and goes on.
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name;
        QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(target));
        settle();
    }
    void click_at(QPoint point) {
        QTest::mouseClick(s.window, Qt::LeftButton, {}, point);
        settle();
    }
    // The keys go to whatever has the focus in the window, so a test clicks the input first.
    // toLatin1 limits the text to Latin-1 characters. Unlike click(), this does not settle
    // afterwards.
    void type(const QString& text) {
        for (const QChar c : text) QTest::keyClick(s.window, c.toLatin1());
    }
    // Empties the log as it returns it, so each check sees just the callbacks since the last
    // take().
    Log take() { return std::exchange(log, {}); }

    // The cells of the panel's column that exist, top to bottom.
    std::vector<QQuickItem*> cells() {
        std::vector<QQuickItem*> found;
        for (const char* name : {"UploadDialogTitle", "UploadLoadingNote", "PhoneVerifyNote", "UploadForm",
                                 "UploadStatusPanel", "UploadResultPanel", "UploadMessageText", "UploadDialogFooter"}) {
            if (QQuickItem* cell = item(name)) found.push_back(cell);
        }
        return found;
    }

    // The panel is as high as its cells, their gaps and its padding, and centred in the window.
    void expect_panel_fits_its_cells() {
        QQuickItem* panel = item("UploadDialogPanel");
        ASSERT_NE(panel, nullptr);
        const auto column = cells();
        qreal sum = 0;
        // 24 px of padding lie above the first cell, and each further cell starts 14 px below the
        // one before: after a cell of height 30 the next is expected at 24 + 30 + 14 = 68.
        qreal y = 24;
        for (QQuickItem* cell : column) {
            const QRectF rect = scene_rect(cell);
            EXPECT_EQ(rect.x() - scene_rect(panel).x(), 24) << cell->objectName().toStdString();
            EXPECT_EQ(rect.y() - scene_rect(panel).y(), y) << cell->objectName().toStdString();
            EXPECT_EQ(cell->width(), 412) << cell->objectName().toStdString();
            sum += cell->height();
            y += cell->height() + 14;
        }
        EXPECT_EQ(panel->width(), 460);
        // Three cells have two gaps, so the panel is their heights + 28 + 48 px high. The column
        // must hold at least one cell, since size() is unsigned and 0 - 1 would wrap.
        EXPECT_EQ(panel->height(), sum + 14 * (column.size() - 1) + 48);
        EXPECT_EQ(panel->x(), (k_window_width - 460) / 2.0);
        EXPECT_EQ(panel->y(), (k_window_height - panel->height()) / 2);
    }

    QmlScene s;
    // Bound through s, so it has to stay declared after it: members are initialised in the order
    // of declaration.
    MedalState& state = *UiGlobals::of(&s.engine).medal;
    Log log;
};

TEST_F(UploadDialogTest, EachStateShowsItsChildrenAndTitle) {
    struct Case {
        int upload_state;
        const char* title;
        std::vector<std::string> column;
    };
    // State 5 has no footer, because its result panel brings its own buttons. The lists are
    // compared whole and in order, so a cell that should not be there fails as well as a missing
    // one. UploadMessageText is in none of them, as no message is set.
    const Case cases[] = {
        {1, "Upload to Medal", {"UploadDialogTitle", "UploadLoadingNote", "UploadDialogFooter"}},
        {2, "Upload to Medal", {"UploadDialogTitle", "UploadForm", "UploadDialogFooter"}},
        {3, "Upload to Medal", {"UploadDialogTitle", "PhoneVerifyNote", "UploadDialogFooter"}},
        {4, "Upload to Medal", {"UploadDialogTitle", "UploadStatusPanel", "UploadDialogFooter"}},
        {5, "Uploaded", {"UploadDialogTitle", "UploadResultPanel"}},
    };
    state.set_upload_stage("Exporting");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upload_state);
        state.set_upload_state(c.upload_state);
        EXPECT_EQ(text_of(item("UploadDialogTitle")), c.title);
        std::vector<std::string> names;
        for (QQuickItem* cell : cells()) names.push_back(cell->objectName().toStdString());
        EXPECT_EQ(names, c.column);
        expect_panel_fits_its_cells();
    }
    EXPECT_EQ(text_of(item("UploadDialogTitle")), "Uploaded");
    state.set_upload_state(1);
    EXPECT_EQ(text_of(item("UploadLoadingNote")), QString::fromUtf8("Loading\u2026"));
    EXPECT_EQ(colour_of(item("UploadLoadingNote"), "colour"), QColor(0xa1, 0xa7, 0xb4));
    state.set_upload_state(3);
    EXPECT_EQ(text_of(item("PhoneVerifyNote")), "Verify your phone on medal.tv to upload");
    state.set_upload_state(0);
    EXPECT_EQ(item("UploadDialog"), nullptr);
}

TEST_F(UploadDialogTest, TheScrimClosesExceptWhileUploadingAndThePanelNever) {
    for (int upload_state : {1, 2, 3, 5}) {
        SCOPED_TRACE(upload_state);
        state.set_upload_state(upload_state);
        click("UploadDialogTitle");
        EXPECT_EQ(state.upload_state(), upload_state) << "a click on the panel closes nothing";
        // The panel starts at x = 270 in this window, so (10, 10) is on the scrim.
        click_at(QPoint(10, 10));
        EXPECT_EQ(state.upload_state(), 0);
    }
    state.set_upload_state(4);
    click_at(QPoint(10, 10));
    EXPECT_EQ(state.upload_state(), 4);
    // Covers the whole test: closing by the scrim raises no callback, and a click on it during an
    // upload does not cancel the upload.
    EXPECT_TRUE(take().empty());
}

TEST_F(UploadDialogTest, TheMessageLineShowsOnlyInStateTwoAndGrowsThePanel) {
    state.set_upload_state(2);
    // The height with no message is the base for both later comparisons: growth by one 14 px gap
    // and the message, then the return to exactly this height.
    const qreal without = item("UploadDialogPanel")->height();
    state.set_upload_message("Max length is 1:04");
    QQuickItem* message = item("UploadMessageText");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(text_of(message), "Max length is 1:04");
    EXPECT_EQ(colour_of(message, "colour"), QColor(0xe5, 0x48, 0x4d));
    EXPECT_EQ(item("UploadDialogPanel")->height(), without + 14 + message->height());
    expect_panel_fits_its_cells();
    const qreal one_line = message->height();

    state.set_upload_message(QString("<b>service</b> refused the upload ").repeated(8));
    settle();
    EXPECT_GE(message->height(), 3 * one_line - 1) << "a long message wraps";
    EXPECT_EQ(text_of(message).left(3), "<b>") << "plain text";
    expect_panel_fits_its_cells();

    // The message stays set throughout, so it is the state that hides it here; further down it is
    // the empty text.
    for (int other : {1, 3, 4, 5}) {
        state.set_upload_state(other);
        EXPECT_EQ(item("UploadMessageText"), nullptr) << other;
    }
    state.set_upload_state(2);
    state.set_upload_message("");
    EXPECT_EQ(item("UploadMessageText"), nullptr);
    EXPECT_EQ(item("UploadDialogPanel")->height(), without);
}

// At the smallest main window, with a long error and a long game list both shown, the panel stays within the window:
// its title and its footer's buttons are drawn whole where they lie, and a click there acts; its body scrolls, and
// brings what does not fit into sight. Beside it, at a window that holds it all, nothing scrolls.
TEST_F(UploadDialogTest, AtTheSmallestWindowThePanelStaysWithinItAndItsBodyScrolls) {
    for (const bool smallest : {true, false}) {
        SCOPED_TRACE(smallest ? "820 x 560" : "1000 x 900");
        const QSize size = smallest ? QSize(820, 560) : QSize(k_window_width, k_window_height);
        s.window->resize(size);
        // Passing through 0 destroys the dialog of the round before, so each size is tested on a
        // new one rather than on a body already scrolled.
        state.set_upload_state(0);
        state.set_upload_state(2);
        state.set_upload_message(
            QString("The storage service refused the upload of this clip. ").repeated(smallest ? 8 : 2));
        state.set_game_results(game_model(&state, smallest ? 10 : 3));
        // The pointer off the panel, and whatever it lit up faded: a picture changes only with what is asked of it.
        QTest::mouseMove(s.window, QPoint(2, 2));
        run_past(1000);
        QQuickItem* panel = item("UploadDialogPanel");
        ASSERT_NE(panel, nullptr);
        const QRectF window(QPointF(0, 0), QSizeF(size));
        const QRectF shown = scene_rect(panel);
        EXPECT_TRUE(window.contains(shown)) << shown.y() << " + " << shown.height();
        for (const char* name : {"UploadDialogTitle", "UploadCancelButton", "UploadStartButton"}) {
            QQuickItem* part = item(name);
            ASSERT_NE(part, nullptr) << name;
            const QRect drawn = testing::drawn_box(part);
            EXPECT_FALSE(drawn.isEmpty()) << name;
            EXPECT_TRUE(shown.contains(drawn)) << name;
            // The std::string makes this a comparison of characters, not of pointers. The title
            // only has to lie inside the panel, whereas a button must fill its whole rect, which a
            // clipped one would not.
            if (name != std::string("UploadDialogTitle")) {
                EXPECT_EQ(drawn, scene_rect(part).toAlignedRect()) << name << " is drawn whole";
            }
        }

        QQuickItem* message = item("UploadMessageText");
        ASSERT_NE(message, nullptr);
        QQuickItem* body = item("UploadDialogBody");
        ASSERT_NE(body, nullptr);
        const qreal content = body->property("contentHeight").toReal();
        // One comparison checks both sizes: the content must be higher than the body at the small
        // window and must not be at the large one.
        EXPECT_EQ(content > body->height(), smallest) << content << " in " << body->height();
        testing::bring_into_view(message);
        const QRect drawn = testing::drawn_box(message);
        EXPECT_FALSE(drawn.isEmpty());
        EXPECT_TRUE(scene_rect(body).contains(drawn)) << "the message's last line is in sight";
        EXPECT_TRUE(window.contains(scene_rect(panel)));

        click("UploadStartButton");
        EXPECT_EQ(take(), Log{"start_upload"});
    }
}

TEST_F(UploadDialogTest, TheFooterOffersTheButtonsOfTheState) {
    struct Case {
        int upload_state;
        const char* accent;  // the button beside "Cancel", if any
    };
    // State 7 appears in no other test here; it stands for a value with no button of its own and
    // must still offer "Cancel".
    for (const Case& c : {Case{1, nullptr}, Case{2, "UploadStartButton"}, Case{3, "OpenMedalSiteButton"},
                          Case{4, nullptr}, Case{7, nullptr}}) {
        SCOPED_TRACE(c.upload_state);
        state.set_upload_state(c.upload_state);
        QQuickItem* footer = item("UploadDialogFooter");
        QQuickItem* cancel = item("UploadCancelButton");
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(footer->height(), 44);
        EXPECT_EQ(scene_rect(cancel).y() - scene_rect(footer).y(), 8);
        EXPECT_EQ(cancel->height(), 36);
        EXPECT_EQ(cancel->width(), item("SecondaryButtonLabel")->width() + 32);
        EXPECT_EQ(item("UploadStartButton") != nullptr, c.upload_state == 2);
        EXPECT_EQ(item("OpenMedalSiteButton") != nullptr, c.upload_state == 3);
        const qreal right = scene_rect(footer).right();
        // The last button ends at the footer's right edge. With an accent button that is the
        // accent, and "Cancel" moves to 10 px left of it; alone, "Cancel" takes the edge itself. A
        // change of state can therefore move "Cancel", which the test of a click in the turn of a
        // change depends on.
        if (c.accent) {
            QQuickItem* accent = item(c.accent);
            EXPECT_EQ(scene_rect(accent).right(), right);
            EXPECT_EQ(scene_rect(accent).x() - scene_rect(cancel).right(), 10);
        } else {
            EXPECT_EQ(scene_rect(cancel).right(), right);
        }
    }

    state.set_upload_state(2);
    QQuickItem* upload = item("UploadStartButton");
    QQuickItem* label = item("UploadStartButtonLabel");
    QQuickItem* icon = item("UploadStartButtonIcon");
    ASSERT_NE(label, nullptr);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(upload->width(), label->width() + 56);
    EXPECT_EQ(scene_rect(icon).x() - scene_rect(upload).x(), 14);
    EXPECT_EQ(scene_rect(icon).y() - scene_rect(upload).y(), 10);
    EXPECT_EQ(scene_rect(label).x() - scene_rect(upload).x(), 38);
    EXPECT_EQ(colour_of(upload), QColor(0xd9, 0x3f, 0x64));
    state.set_upload_state(3);
    EXPECT_EQ(item("OpenMedalSiteButton")->width(), item("OpenMedalSiteButtonLabel")->width() + 36);
}

TEST_F(UploadDialogTest, TheFooterButtonsActByState) {
    state.set_upload_state(2);
    click("UploadStartButton");
    EXPECT_EQ(take(), (Log{"start_upload"}));
    EXPECT_EQ(state.upload_state(), 2) << "the handler decides";
    state.set_upload_state(3);
    click("OpenMedalSiteButton");
    EXPECT_EQ(take(), (Log{"open_medal_site"}));
    EXPECT_EQ(state.upload_state(), 3);

    state.set_upload_state(4);
    click("UploadCancelButton");
    // While uploading, "Cancel" only asks: the state stays 4 until a handler changes it, so a
    // second click asks again.
    click("UploadCancelButton");
    EXPECT_EQ(take(), (Log{"cancel_upload", "cancel_upload"}));
    EXPECT_EQ(state.upload_state(), 4);
    // In these states the dialog closes itself by setting upload_state to 0 and raises no
    // callback, which the empty log after the loop confirms.
    for (int closing : {1, 2, 3}) {
        state.set_upload_state(closing);
        click("UploadCancelButton");
        EXPECT_EQ(state.upload_state(), 0) << closing;
    }
    EXPECT_TRUE(take().empty());
}

// A click already on its way when the state changes, handled in the same turn before any frame
// shows the change, lands on what the user saw there: "Cancel", never a button the change has
// just made and the row has not yet placed.
TEST_F(UploadDialogTest, AClickInTheTurnOfAStateChangeLandsOnWhatWasShown) {
    struct Case {
        int before;
        int after;
    };
    // Each pair goes from a footer with "Cancel" alone at the right edge to one where another
    // button takes that edge, so the aimed point changes owner. In 4 to 2 the empty log also shows
    // that the click acts by the new state: it closes the dialog and raises no cancel_upload.
    for (const Case& c : {Case{1, 2}, Case{1, 3}, Case{4, 2}}) {
        SCOPED_TRACE(std::to_string(c.before) + " to " + std::to_string(c.after));
        state.set_upload_state(c.before);
        QQuickItem* cancel = item("UploadCancelButton");
        ASSERT_NE(cancel, nullptr);
        // Worked out before the change, because item() settles and would let the new layout in; no
        // settle may come between setting the state and the click.
        const QPoint aimed = centre_of(cancel);
        state.set_upload_state(c.after);
        QTest::mouseClick(s.window, Qt::LeftButton, {}, aimed);
        settle();
        EXPECT_EQ(take(), (Log{})) << "no upload started, no site opened";
        EXPECT_EQ(state.upload_state(), 0) << "Cancel took the click";
    }
}

// A double-click on what closes the dialog closes it, and its second click reaches nothing under
// the dialog; the user's next click, after the double-click time, does.
TEST_F(UploadDialogTest, TheSecondClickOfADoubleClickThatClosesItStaysOffWhatLiesUnder) {
    auto probe = testing::add_click_probe(s.engine, s.window->contentItem());
    // Puts the probe below the dialog, where it counts just the clicks that get past it.
    probe->setZ(-1);
    for (const char* closing : {"UploadCancelButton", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(closing ? closing : "scrim");
        state.set_upload_state(2);
        settle();
        const QPoint at = closing ? centre_of(item(closing)) : QPoint(5, 5);
        // The pair counts the probe's clicks: 0 from the double-click and 1 from the next separate
        // click.
        EXPECT_EQ(testing::probe_clicks_after_double_click(s.window, at, probe.get()), std::make_pair(0, 1));
        EXPECT_EQ(state.upload_state(), 0);
    }
    EXPECT_EQ(take(), (Log{}));
}

// The same for the game list: a click on a game as a newer search answers picks none of the new
// games, which all lie at the list's top until the list lays them out.
TEST_F(UploadDialogTest, AClickOnAGameAsNewResultsArrivePicksNoneOfThem) {
    state.set_upload_state(2);
    state.set_game_results(game_model(&state, 3));
    const auto rows = testing::find_items(item("GameResultList"), "GameResultRow");
    ASSERT_EQ(rows.size(), 3u);
    const QPoint aimed = centre_of(rows[0]);
    // Four rows instead of three let the last check tell the new list from the old. Nothing
    // settles before the click, so it meets the new rows before they are laid out.
    state.set_game_results(game_model(&state, 4));
    QTest::mouseClick(s.window, Qt::LeftButton, {}, aimed);
    settle();
    EXPECT_EQ(state.upload_game_id(), "");
    EXPECT_EQ(state.game_query(), "");
    EXPECT_EQ(testing::find_items(item("GameResultList"), "GameResultRow").size(), 4u);
}

TEST_F(UploadDialogTest, TheFormShowsAndEditsMedalState) {
    state.set_upload_title("");
    state.set_upload_privacy(2);
    state.set_upload_state(2);
    QQuickItem* form = item("UploadForm");
    ASSERT_NE(form, nullptr);
    ASSERT_NE(item("UploadTitlePlaceholder"), nullptr);
    EXPECT_EQ(text_of(item("UploadTitlePlaceholder")), "Untitled");
    EXPECT_EQ(text_of(item("GameSearchPlaceholder")), "Search");
    EXPECT_EQ(text_of(item("UploadTitleCaption")), "Title");
    EXPECT_EQ(colour_of(item("UploadTitleCaption"), "colour"), QColor(0x66, 0x6c, 0x7a));
    QQuickItem* title_input = item("title_input");
    ASSERT_NE(title_input, nullptr);
    EXPECT_EQ(scene_rect(title_input).x() - scene_rect(form).x(), 12);
    EXPECT_EQ(title_input->width(), 388);
    // 4 px on top, three 36 px rows, three captions, 8 px between the six rows.
    const qreal captions = item("UploadTitleCaption")->height() * 3;
    EXPECT_EQ(form->height(), 4 + 3 * 36 + captions + 5 * 8);

    click("title_input");
    type("Ace");
    EXPECT_EQ(state.upload_title(), "Ace");
    EXPECT_EQ(item("UploadTitlePlaceholder"), nullptr);
    // Typing must not cut the input off from the state: a value set there later still has to show.
    state.set_upload_title("From elsewhere");
    EXPECT_EQ(text_of(title_input), "From elsewhere");

    QQuickItem* select = item("UploadPrivacySelect");
    EXPECT_EQ(select->property("current").toInt(), 2);
    const auto options = testing::find_items(select, "SelectOptionTouch");
    ASSERT_EQ(options.size(), 3u);
    // The option's index is its value: the second option, index 1, replaces the 2 set at the
    // start.
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(options[1]));
    settle();
    EXPECT_EQ(state.upload_privacy(), 1);
    EXPECT_EQ(select->width(), 412);
    EXPECT_EQ(select->height(), 36);
}

TEST_F(UploadDialogTest, TypingAGameSearchesOnceAfterAPause) {
    state.set_upload_game_id("chosen");
    state.set_upload_state(2);
    click("game_input");
    QElapsedTimer clock;
    clock.start();
    type("a");
    EXPECT_EQ(state.upload_game_id(), "") << "an edit forgets the chosen game";
    EXPECT_EQ(state.game_query(), "a");
    // Without the events running, the first key's delay cannot end before the second key.
    QTest::qSleep(150);
    type("b");
    const qint64 last_key = clock.elapsed();
    EXPECT_TRUE(take().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.empty(); }, 3000));
    EXPECT_GE(clock.elapsed() - last_key, 300) << "a fresh period from the last key";
    // Waits on after the first search, so that a second one, such as a late one for "a", would be
    // in the log too.
    run_past(400);
    EXPECT_EQ(take(), (Log{"search ab"}));

    // A change made by the program is no edit.
    state.set_game_query("Elden Ring");
    run_past(450);
    EXPECT_TRUE(take().empty());

    // A start within the delay drops the pending search with the form.
    type("x");
    state.set_upload_state(4);
    run_past(450);
    EXPECT_TRUE(take().empty());
}

TEST_F(UploadDialogTest, AValueSetThroughAccessibilityIsAnEdit) {
    state.set_upload_title("Old title");
    state.set_game_query("Apex Legends");
    state.set_upload_game_id("chosen");
    state.set_upload_state(2);
    testing::set_accessible_value(item("game_input"), "Elden Ring");
    EXPECT_EQ(state.game_query(), "Elden Ring");
    EXPECT_EQ(state.upload_game_id(), "") << "the upload must not go out under the game chosen before";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.empty(); }, 3000));
    EXPECT_EQ(take(), (Log{"search Elden Ring"}));

    testing::set_accessible_value(item("title_input"), "New title");
    EXPECT_EQ(state.upload_title(), "New title");
    EXPECT_EQ(item("UploadTitlePlaceholder"), nullptr);
    // Set back to what the form already holds: nothing to edit.
    state.set_game_query("Elden Ring");
    testing::set_accessible_value(item("game_input"), "Elden Ring");
    run_past(450);
    EXPECT_TRUE(take().empty());
}

TEST_F(UploadDialogTest, TheGameListShowsUpToItsRowsAndAPickChoosesTheGame) {
    state.set_upload_state(2);
    // Relative to the form: the panel centres itself again as it grows.
    const auto privacy_y_in_form = [this] {
        return scene_rect(item("UploadPrivacyCaption")).y() - scene_rect(item("UploadForm")).y();
    };
    const qreal privacy_y = privacy_y_in_form();
    const qreal form_height = item("UploadForm")->height();
    EXPECT_EQ(item("GameResultList"), nullptr);

    // No game is chosen yet, which the list needs in order to show; the last check of this test
    // has one chosen.
    state.set_game_results(game_model(&state, 6));
    QQuickItem* list = item("GameResultList");
    ASSERT_NE(list, nullptr);
    // Six rows of 30 px with 4 px above and below make 188 px. What follows in the form moves down
    // by that and one more 8 px gap, 196 in all.
    EXPECT_EQ(list->height(), 8 + 30 * 6);
    EXPECT_EQ(list->width(), 412);
    EXPECT_EQ(privacy_y_in_form(), privacy_y + list->height() + 8);
    EXPECT_EQ(item("UploadForm")->height(), form_height + list->height() + 8);
    const auto rows = testing::find_items(list, "GameResultRow");
    ASSERT_EQ(rows.size(), 6u);
    // Row 2 has two rows of 30 px above it and the 4 px inset, so it starts at 64; 412 less 4 on
    // both sides gives its width of 404.
    EXPECT_EQ(scene_rect(rows[2]).y() - scene_rect(list).y(), 4 + 60);
    EXPECT_EQ(scene_rect(rows[2]).x() - scene_rect(list).x(), 4);
    EXPECT_EQ(rows[2]->width(), 404);
    EXPECT_EQ(text_of(testing::find_items(rows[2], "GameResultName").front()), "Game 2");

    QTest::mouseMove(s.window, centre_of(rows[1]));
    settle();
    EXPECT_EQ(colour_of(rows[1]), QColor(0x23, 0x27, 0x32));
    EXPECT_EQ(colour_of(rows[0]).alpha(), 0);

    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(rows[1]));
    settle();
    EXPECT_EQ(state.upload_game_id(), "id1");
    EXPECT_EQ(state.game_query(), "Game 1");
    // The pick empties the results but must leave a model in place, as it is read through the
    // pointer here.
    EXPECT_EQ(state.game_results()->rowCount(), 0);
    EXPECT_EQ(item("GameResultList"), nullptr);
    EXPECT_EQ(privacy_y_in_form(), privacy_y);
    EXPECT_EQ(text_of(item("game_input")), "Game 1");
    // The pick changes the query text, but not as an edit, so the search delay must not start; 450
    // ms would show it.
    run_past(450);
    EXPECT_TRUE(take().empty()) << "a pick starts no search";

    // With a game chosen, results do not show.
    state.set_game_results(game_model(&state, 2));
    EXPECT_EQ(item("GameResultList"), nullptr);
}

TEST_F(UploadDialogTest, TheProgressPanelShowsStageBarAndPercent) {
    state.set_upload_stage("Exporting");
    state.set_upload_progress(0);
    state.set_upload_state(4);
    EXPECT_EQ(text_of(item("UploadStageText")), "Exporting");
    EXPECT_EQ(text_of(item("UploadPercentText")), "0%");
    EXPECT_EQ(item("UploadProgressFill")->width(), 0);
    QQuickItem* panel = item("UploadStatusPanel");
    // The fixed parts add up to 26 px: 4 on top, the 6 px bar and an 8 px gap on either side of
    // it.
    EXPECT_EQ(panel->height(), 4 + item("UploadStageText")->height() + 8 + 6 + 8 + item("UploadPercentText")->height());
    EXPECT_EQ(item("UploadProgressTrack")->height(), 6);

    // The float nearest 0.29 is slightly below it, so in double arithmetic 100 times it is
    // 28.99..., and cutting off the fraction would show 28%; the text has to be rounded.
    const std::pair<float, const char*> cases[] = {{0.29f, "29%"}, {0.5f, "50%"}, {0.99f, "99%"}, {1.0f, "100%"}};
    for (const auto& [progress, text] : cases) {
        state.set_upload_progress(progress);
        EXPECT_EQ(text_of(item("UploadPercentText")), text);
        // Progress runs from 0 to 1 over the 412 px track, so 0.5 fills 206 px.
        EXPECT_NEAR(item("UploadProgressFill")->width(), progress * 412, 0.01);
    }
    state.set_upload_stage("Uploading");
    EXPECT_EQ(text_of(item("UploadStageText")), "Uploading");
}

TEST_F(UploadDialogTest, TheResultPanelCopiesOpensAndCloses) {
    // The repeated part adds 120 characters, so the link is far wider than the 388 px input and
    // the check of contentX below has something to catch.
    const QString link = "https://medal.tv/games/x/clips/" + QString("abcdef").repeated(20);
    state.set_upload_link(link);
    state.set_upload_state(5);
    QQuickItem* input = item("UploadLinkInput");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(text_of(input), link);
    EXPECT_EQ(input->width(), 388);
    EXPECT_EQ(scene_rect(input).x() - scene_rect(item("UploadResultPanel")).x(), 12);
    EXPECT_EQ(item("UploadResultPanel")->height(), 94);
    EXPECT_EQ(item("UploadLinkPlaceholder"), nullptr);
    QQuickItem* copy = item("UploadCopyButton");
    QQuickItem* open = item("UploadOpenButton");
    QQuickItem* done = item("UploadDoneButton");
    EXPECT_EQ(text_of(copy), "Copy");
    EXPECT_EQ(scene_rect(done).right(), scene_rect(item("UploadResultPanel")).right());
    EXPECT_EQ(scene_rect(copy).y() - scene_rect(item("UploadResultPanel")).y(), 58);
    // Measured while the button reads "Copy"; the wider "Copied" must grow to the left and leave
    // the buttons on its right where they are.
    const qreal open_right = scene_rect(open).right();
    const qreal copy_width = copy->width();

    QGuiApplication::clipboard()->setText("before");
    click("UploadCopyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(text_of(copy), "Copied");
    EXPECT_EQ(input->property("selectedText").toString(), "");
    EXPECT_EQ(input->property("contentX").toReal(), 0) << "the start of the link stays in view";
    EXPECT_GT(copy->width(), copy_width);
    EXPECT_EQ(scene_rect(open).right(), open_right);
    EXPECT_EQ(scene_rect(copy).right() + 10, scene_rect(open).x());

    QGuiApplication::clipboard()->setText("again");
    click("UploadCopyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    EXPECT_EQ(text_of(copy), "Copied");

    click("UploadOpenButton");
    EXPECT_EQ(take(), (Log{"open_uploaded_clip"}));
    EXPECT_EQ(state.upload_state(), 5);
    EXPECT_EQ(text_of(copy), "Copied");

    click("UploadLinkInput");
    type("zz");
    QTest::keyClick(s.window, Qt::Key_Return);
    EXPECT_EQ(text_of(input), link) << "read only";
    EXPECT_EQ(state.upload_link(), link);

    click("UploadDoneButton");
    EXPECT_EQ(state.upload_state(), 0);
    // Going through 0 destroyed the panel, and its "Copied" with it.
    state.set_upload_state(5);
    EXPECT_EQ(text_of(item("UploadCopyButton")), "Copy") << "a new panel starts afresh";

    // An empty link copies nothing but still reads "Copied".
    state.set_upload_link("");
    EXPECT_NE(item("UploadLinkPlaceholder"), nullptr);
    // An empty link must leave the clipboard alone rather than clear it, which a known text makes
    // visible.
    QGuiApplication::clipboard()->setText("kept");
    click("UploadCopyButton");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
    EXPECT_EQ(text_of(item("UploadCopyButton")), "Copied");
}

}  // namespace
}  // namespace galvony::ui
