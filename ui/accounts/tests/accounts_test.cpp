// The Discord and Medal cards of the settings page on their own: what they show for each state of
// DiscordState and MedalState, their geometry, and the callbacks they raise with their values.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "galvony/medal/categories.h"
#include "galvony/testing/svg_path_reader.h"
#include "ui_globals.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::centre_of;
using testing::QmlScene;
using testing::scene_rect;
using testing::settle;

// Pastes the body unescaped into a Column, so it has to be valid QML that can stand as a child
// there. The cards take parent.width, which makes this width their own: the default 600 leaves 560
// px of content once a card's 20 px margins are taken off, and the expected widths below build on
// that.
QByteArray scene(const QByteArray& body, int width = 600) {
    return "import QtQuick\nimport QtQuick.Layouts\nimport Galvony.Ui\n"
           "Window { width: 800; height: 700; color: Theme.background\n"
           "Column { x: 20; y: 20; spacing: 16; width: " +
           QByteArray::number(width) + "\n" + body + "\n} }";
}

// The scene's own types do not agree on the property's name: plain frames and buttons are read
// through "color", labels through "colour". A name the item lacks gives an invalid QColor rather
// than an error, so a wrong name shows up as a failed comparison. The item itself must not be
// null.
QColor colour_of(QQuickItem* item, const char* property = "color") { return item->property(property).value<QColor>(); }

QString text_of(QQuickItem* label) { return label->property("text").toString(); }

// Key presses for each character, into whatever has the keys.
void type_text(QWindow* window, const QString& text) {
    // toLatin1 gives 0 for a character outside Latin-1, so texts typed this way have to stay
    // within it. The keys go to the window, not to a named field, so the right field must have
    // focus beforehand.
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
}

// The calls each callback received, in order, as text.
struct Calls {
    std::vector<std::string> log;
    void add(std::string entry) { log.push_back(std::move(entry)); }
    // Hands over the log and leaves it empty, so each check sees just the calls made since the one
    // before. A test that does not care about a call still has to take it, or it turns up in the
    // next comparison.
    std::vector<std::string> take() { return std::exchange(log, {}); }
};

using Log = std::vector<std::string>;

// One card in a window, with the calls its callbacks received.
struct CardTest : ::testing::Test {
    // The base builds the scene before the members of a derived fixture are initialised. Discord
    // and Medal rely on this: their state references are looked up through the engine of s, which
    // has to exist by then.
    explicit CardTest(const QByteArray& body) : s(scene(body)) {}
    QmlScene s;
    Calls calls;

    // Settles first, so a test can change the state and look an item up straight away, and gets
    // null when the new state does not show it. The settling also means this must not be called
    // between a state change and a click meant to land in the same turn.
    QQuickItem* item(const char* name) {
        settle();
        return s.item(name);
    }
    // ASSERT_NE needs a void function and returns from this helper alone, not from the test. When
    // the item is absent the failure is recorded, no click is sent, and the test goes on with its
    // next line.
    void click(const char* name) {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name;
        click_at(target);
    }
    // Aims at the item's present centre without settling first, then settles so that the effects
    // of the click can be read on the next line. A caller that has just changed the layout should
    // fetch the item through item() beforehand.
    void click_at(QQuickItem* target) {
        QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(target));
        settle();
    }
};

struct Discord : CardTest {
    Discord() : CardTest(R"(DiscordSection { width: parent.width; height: implicitHeight })") {}
    DiscordState& state = *UiGlobals::of(&s.engine).discord;

    void SetUp() override {
        state.callbacks.save_settings.install([this] { calls.add("save_settings"); });
        state.callbacks.connect.install([this] { calls.add("connect"); });
        state.callbacks.disconnect.install([this] { calls.add("disconnect"); });
    }
};

// Besides the three known states, the table covers values outside them: 5 and -1 fall back to the
// text of state 0 but get no button. The detail counts in state 2 alone, where an empty one
// becomes "Connected" and one with tags is shown literally instead of as rich text.
TEST_F(Discord, StatusTextColourAndButtonFollowTheState) {
    struct Case {
        int state;
        const char* detail;
        const char* text;
        bool dim;
        const char* button;
    };
    const Case cases[] = {
        {0, "", "Call participants", false, "DiscordConnectButton"},
        {1, "", "Approve Galvony in Discord", true, nullptr},
        {2, "", "Connected", false, "DiscordDisconnectButton"},
        {2, "<b>Rin</b>", "<b>Rin</b>", false, "DiscordDisconnectButton"},
        {5, "Rin", "Call participants", false, nullptr},
        {-1, "", "Call participants", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " " + c.detail);
        state.set_status_detail(c.detail);
        state.set_state(c.state);
        QQuickItem* status = item("DiscordStatus");
        EXPECT_EQ(text_of(status), c.text);
        EXPECT_EQ(colour_of(status, "colour"), c.dim ? QColor(0xa1, 0xa7, 0xb4) : QColor(0xec, 0xee, 0xf3));
        for (const char* button : {"DiscordConnectButton", "DiscordDisconnectButton"}) {
            // The null check comes first because building a std::string from a null pointer is
            // undefined, and the cases without a button hold null. Both buttons are checked in
            // each case, so a leftover one from the case before is caught as well.
            const bool expected = c.button && std::string(c.button) == button;
            EXPECT_EQ(item(button) != nullptr, expected) << button;
        }
        QQuickItem* row = item("DiscordStatusRow");
        // With a button the row takes the button's 36 px, and without one it shrinks to the text.
        // The width check makes sure the row does not stretch or squeeze the button away from its
        // natural size.
        if (c.button) {
            EXPECT_EQ(row->height(), 36);
            EXPECT_EQ(item(c.button)->height(), 36);
            EXPECT_EQ(item(c.button)->width(), item(c.button)->implicitWidth());
        } else {
            EXPECT_EQ(row->height(), status->implicitHeight()) << "only as high as its text";
        }
    }
}

TEST_F(Discord, ButtonsRaiseTheirCallbacks) {
    click("DiscordConnectButton");
    EXPECT_EQ(calls.take(), (Log{"connect"}));
    state.set_state(2);
    click("DiscordDisconnectButton");
    EXPECT_EQ(calls.take(), (Log{"disconnect"}));
    state.set_state(1);
    click("DiscordStatus");
    EXPECT_TRUE(calls.take().empty()) << "no button while waiting for approval";
}

// The setting starts on, so two clicks go off and on again and leave it where it began. Two log
// entries for two clicks show that a flip saves once, and that a click is not counted both by the
// switch and by something around it.
TEST_F(Discord, EachClickOnTheSwitchFlipsTheSettingAndSavesOnce) {
    ASSERT_TRUE(state.add_clips());
    QQuickItem* toggle = item("DiscordClipsRowSwitch");
    ASSERT_NE(toggle, nullptr);
    // The track is looked up inside this row's switch, because its object name belongs to the
    // switch type and says nothing about which row it is in. The clicks then go to the track
    // itself rather than to the middle of whatever the switch item covers.
    QQuickItem* track = toggle->findChild<QQuickItem*>("SettingsSwitchTrack");
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->width(), 42);
    EXPECT_EQ(track->height(), 24);
    click_at(track);
    EXPECT_FALSE(state.add_clips());
    click_at(track);
    EXPECT_TRUE(state.add_clips());
    EXPECT_EQ(calls.take(), (Log{"save_settings", "save_settings"}));
    click("DiscordClipsRowLabel");
    EXPECT_TRUE(calls.take().empty()) << "the label takes no clicks";
}

// The height without a message is the yardstick for the whole test. A message adds its own height
// plus a 14 px gap, and clearing it must take both away again; a gap left behind would keep the
// card 14 px too high.
TEST_F(Discord, TheMessageWrapsBelowTheStatusAndGoesWithItsGap) {
    QQuickItem* section = item("DiscordSection");
    const qreal without = section->height();
    state.set_message("Discord is not running");
    QQuickItem* message = item("DiscordStatusText");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(colour_of(message, "colour"), QColor(0xe5, 0x48, 0x4d));
    EXPECT_EQ(section->height(), without + 14 + message->height());
    EXPECT_EQ(scene_rect(message).x() - scene_rect(section).x(), 20);
    EXPECT_EQ(message->width(), section->width() - 40);
    // Taken as a number now, since message stays the same live item and its height changes with
    // the longer text below. Twelve repeats of 19 characters make 228, enough for at least three
    // lines at 560 px; the 1 px allowance is for rounding.
    const qreal one_line = message->height();
    EXPECT_EQ(item("DiscordConnectButton") != nullptr, true) << "message and button together";

    state.set_message(QString("could not connect: ").repeated(12));
    settle();
    EXPECT_GE(message->height(), 3 * one_line - 1) << "a long message wraps";
    EXPECT_EQ(section->height(), without + 14 + message->height());

    state.set_message("");
    EXPECT_EQ(item("DiscordStatusText"), nullptr);
    EXPECT_EQ(section->height(), without);
}

// The detail is 6 × 38 = 228 characters, far more than fits beside the button. Unlike the message,
// the status has to stay on one line: the row keeps the button's 36 px, ends within the card's 20
// px margin, and the inner text reports itself truncated.
TEST_F(Discord, ALongStatusIsElidedAndTheRowDoesNotGrow) {
    state.set_state(2);
    state.set_status_detail(QString("Someone with a very long display name ").repeated(6));
    QQuickItem* status = item("DiscordStatus");
    QQuickItem* row = item("DiscordStatusRow");
    EXPECT_EQ(row->height(), 36);
    EXPECT_LE(scene_rect(row).right(), scene_rect(item("DiscordSection")).right() - 20);
    EXPECT_TRUE(status->findChild<QQuickItem*>("TextLabelText")->property("truncated").toBool());
}

// A model of provider rows as the bridge fills it: the key, and the key as a button shows it.
QStandardItemModel* provider_model(QObject* parent, const std::vector<std::pair<QString, QString>>& rows) {
    // The parent owns the model, and the tests pass the state object, so the model lives as long
    // as the state that refers to it. appendRow in turn hands each row over to the model, which
    // leaves nothing to delete here.
    auto* model = new QStandardItemModel(parent);
    // QML delegates find the values by these role names, and the numbers only have to agree with
    // the setData calls below. The name and the label get the same text here, so a test can
    // compare what a button shows with the name it sends.
    model->setItemRoleNames({{Qt::UserRole + 1, "icon"}, {Qt::UserRole + 2, "name"}, {Qt::UserRole + 3, "label"}});
    for (const auto& [icon, name] : rows) {
        auto* row = new QStandardItem;
        row->setData(icon, Qt::UserRole + 1);
        row->setData(name, Qt::UserRole + 2);
        row->setData(name, Qt::UserRole + 3);
        model->appendRow(row);
    }
    return model;
}

struct Medal : CardTest {
    Medal() : CardTest(R"(MedalSection { width: parent.width; height: implicitHeight })") {}
    MedalState& state = *UiGlobals::of(&s.engine).medal;

    // Arguments are joined with single spaces and not quoted, so spaces inside a value show up as
    // extra ones in the log. A login " a " with password "b" reads "sign_in  a  b", which is how
    // the tests notice trimming.
    void SetUp() override {
        auto& c = state.callbacks;
        c.sign_in.install([this](const QString& login, const QString& password) {
            calls.add("sign_in " + login.toStdString() + " " + password.toStdString());
        });
        c.verify_code.install([this](const QString& code, int method) {
            calls.add("verify_code " + code.toStdString() + " " + std::to_string(method));
        });
        c.sign_in_with_provider.install(
            [this](const QString& provider) { calls.add("sign_in_with_provider " + provider.toStdString()); });
        c.sign_in_with_passkey.install([this] { calls.add("sign_in_with_passkey"); });
        c.cancel_sign_in.install([this] { calls.add("cancel_sign_in"); });
        c.sign_out.install([this] { calls.add("sign_out"); });
        c.save_settings.install([this] { calls.add("save_settings"); });
    }
    QQuickItem* section() { return item("MedalSection"); }
    QString section_text(const char* property) { return section()->property(property).toString(); }
    // Clicks into the field and types, as a user does.
    void type_into(const char* field, const QString& text) {
        // Clicks the middle of the input, which puts the cursor at the end of any text shorter
        // than half the field. Typing therefore appends: "2" typed after "secret" gives "secret2".
        // The focus check matters because keys go to whatever has focus, and a missed click would
        // send them elsewhere.
        QQuickItem* input = item(field)->findChild<QQuickItem*>("TextFieldInput");
        ASSERT_NE(input, nullptr) << field;
        QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(input));
        settle();
        ASSERT_TRUE(input->hasActiveFocus()) << field;
        type_text(s.window, text);
        settle();
    }
    // Goes to whichever item has focus, usually the field typed into last. A test that wants Enter
    // in a particular field has to click or type there first.
    void press_enter() {
        QTest::keyClick(s.window, Qt::Key_Return);
        settle();
    }
    // Reads what the field itself holds, while section_text reads what the section holds. Checking
    // both shows that the two stay linked in both directions.
    QString field_text(const char* field) { return text_of(item(field)); }
    bool placeholder_shown(const char* name) { return item(name) != nullptr; }
};

TEST_F(Medal, OneStepIsShownPerSignInState) {
    struct Case {
        int state;
        std::vector<const char*> shown;
    };
    // Each name here is looked for in each case, so a step that stays on beside the new one fails
    // just as a missing one does. States 4 and -1 are unknown to the card and must show none of
    // them.
    const char* rows[] = {"MedalSignInForm", "MedalSignInDialog", "BrowserSignInPanel", "MedalSignedInCard",
                          "AutoUploadToggle"};
    const Case cases[] = {
        {0, {"MedalSignInForm"}},
        {1, {"MedalSignInDialog"}},
        {2, {"BrowserSignInPanel"}},
        {3, {"MedalSignedInCard", "AutoUploadToggle"}},
        {4, {}},
        {-1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        state.set_state(c.state);
        for (const char* row : rows) {
            // Compares the names as strings, because equal literals in two arrays need not share
            // an address and comparing the pointers could miss a match.
            const bool expected = std::find_if(c.shown.begin(), c.shown.end(), [&](const char* shown) {
                                      return std::string(shown) == row;
                                  }) != c.shown.end();
            EXPECT_EQ(item(row) != nullptr, expected) << row;
        }
        QQuickItem* header = item("MedalSectionHeader");
        if (c.shown.empty()) {
            // The 40 px are the card's 20 px margins above and below. With no step shown there
            // must be no gap left under the header either.
            EXPECT_EQ(section()->height(), header->height() + 40) << "the header alone";
        }
    }
    state.set_state(3);
    QQuickItem* card = item("MedalSignedInCard");
    QQuickItem* toggle = item("AutoUploadToggle");
    EXPECT_EQ(scene_rect(toggle).top(), scene_rect(card).bottom() + 14) << "card first, 14 px apart";
    EXPECT_EQ(scene_rect(card).left() - scene_rect(section()).left(), 20);
    EXPECT_EQ(card->width(), section()->width() - 40);
}

TEST_F(Medal, HeaderAndMessageLine) {
    QQuickItem* title = item("MedalSectionTitle");
    QQuickItem* badge = item("MedalSectionBadge");
    EXPECT_EQ(text_of(title), "Medal");
    EXPECT_EQ(title->property("font_size").toInt(), 15);
    EXPECT_EQ(text_of(badge), "Unofficial");
    EXPECT_EQ(badge->property("font_size").toInt(), 11);
    EXPECT_EQ(colour_of(badge, "colour"), QColor(0x66, 0x6c, 0x7a));
    // The badge is placed from the end of the title, 8 px on, so a change of font or title text
    // moves it along instead of leaving it at a fixed position.
    EXPECT_EQ(scene_rect(badge).left(), scene_rect(title).right() + 8);

    const qreal without = section()->height();
    state.set_message("Wrong email or password");
    QQuickItem* message = item("SettingsMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(text_of(message), "Wrong email or password");
    EXPECT_EQ(section()->height(), without + 14 + message->height());
    EXPECT_EQ(scene_rect(message).top(), scene_rect(item("MedalSignInForm")).bottom() + 14) << "below the form";
    state.set_message("");
    EXPECT_EQ(item("SettingsMessage"), nullptr);
    EXPECT_EQ(section()->height(), without);
}

// Follows one sign-in from an empty form to a second submit. The button needs both texts; a submit
// sends them untrimmed, then clears the password while the login stays, so a second try needs just
// the password again.
TEST_F(Medal, SignInSendsTheTypedTextsAndEmptiesOnlyThePassword) {
    QQuickItem* button = item("SignInButton");
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(colour_of(button), QColor(0xd9, 0x3f, 0x64, 89)) << "faded accent while it cannot be pressed";
    EXPECT_EQ(colour_of(item("SignInButtonLabel"), "colour"), QColor(255, 255, 255, 0xa0));
    EXPECT_TRUE(placeholder_shown("EmailFieldPlaceholder"));
    EXPECT_TRUE(placeholder_shown("PasswordFieldPlaceholder"));

    type_into("EmailField", " rin@example.com ");
    EXPECT_EQ(section_text("login"), " rin@example.com ");
    EXPECT_FALSE(placeholder_shown("EmailFieldPlaceholder"));
    EXPECT_FALSE(item("SignInButton")->isEnabled()) << "no password yet";
    // Both ways to submit are tried with the password still empty, because the disabled button
    // alone would not stop Enter in the field. Neither may call out, and the refused attempt must
    // not alter the login.
    click("SignInButton");
    press_enter();
    EXPECT_TRUE(calls.take().empty());
    EXPECT_EQ(section_text("login"), " rin@example.com ") << "the login stays as typed";

    type_into("PasswordField", "pa ss");
    EXPECT_EQ(item("PasswordField")->findChild<QQuickItem*>("TextFieldInput")->property("echoMode").toInt(), 2)
        << "TextInput.Password";
    EXPECT_NE(item("PasswordField")->findChild<QQuickItem*>("TextFieldInput")->property("displayText").toString(),
              "pa ss");
    EXPECT_TRUE(item("SignInButton")->isEnabled());
    EXPECT_ENDS_AT(colour_of(item("SignInButton")), QColor(0xd9, 0x3f, 0x64));
    EXPECT_EQ(colour_of(item("SignInButtonLabel"), "colour"), QColor(255, 255, 255));
    // The button has just become usable, and a click is ignored until the window has shown it that
    // way. Without this wait the click below could be lost.
    ASSERT_TRUE(testing::wait_until_takes_clicks(item("SignInButton")));
    click("SignInButton");
    EXPECT_EQ(calls.take(), (Log{"sign_in  rin@example.com  pa ss"}));
    EXPECT_EQ(section_text("password"), "");
    EXPECT_EQ(field_text("PasswordField"), "");
    EXPECT_TRUE(placeholder_shown("PasswordFieldPlaceholder"));
    EXPECT_EQ(field_text("EmailField"), " rin@example.com ");

    // Enter in either field submits the same way; a password of spaces counts.
    type_into("PasswordField", "  ");
    press_enter();
    EXPECT_EQ(calls.take(), (Log{"sign_in  rin@example.com    "}));
}

// Sets the texts on the section rather than by typing, then types one character, to show that the
// link still works after a change from outside. The busy state must then block typing, Enter and
// the button alike, and keep the typed texts for a further try.
TEST_F(Medal, WhileSigningInNothingCanBeTypedOrSent) {
    section()->setProperty("login", "rin");
    section()->setProperty("password", "secret");
    EXPECT_EQ(field_text("EmailField"), "rin") << "the fields follow the section";
    type_into("PasswordField", "2");
    EXPECT_EQ(section_text("password"), "secret2");

    state.set_busy(true);
    settle();
    EXPECT_EQ(text_of(item("SignInButtonLabel")), QString("Signing in\u2026"));
    EXPECT_FALSE(item("SignInButton")->isEnabled());
    for (const char* field : {"EmailField", "PasswordField"}) {
        EXPECT_EQ(item(field)->opacity(), 0.6) << field;
        EXPECT_FALSE(item(field)->findChild<QQuickItem*>("TextFieldInput")->isEnabled()) << field;
    }
    type_text(s.window, "x");
    press_enter();
    click("SignInButton");
    EXPECT_EQ(section_text("password"), "secret2");
    EXPECT_TRUE(calls.take().empty());
    // Calls the section's own function, past the button and the field that are already disabled.
    // The check for a running request has to sit there too, since several controls lead to it.
    QMetaObject::invokeMethod(section(), "submit_sign_in");
    EXPECT_TRUE(calls.take().empty()) << "the section checks too";
}

TEST_F(Medal, FormLayoutWithAndWithoutProviders) {
    QQuickItem* form = item("MedalSignInForm");
    // 132 is what two 36 px fields 10 px apart, a 14 px gap and a 36 px button add up to. With one
    // row of providers above, 36 for the list and 10 for the gap bring it to 178, written below as
    // 36 + 142.
    EXPECT_EQ(form->height(), 132);
    EXPECT_EQ(scene_rect(item("EmailField")).top(), scene_rect(form).top()) << "no providers: the field on top";
    const QRectF password = scene_rect(item("PasswordField"));
    EXPECT_EQ(password.height(), 36);
    EXPECT_EQ(password.width(), section()->width() - 40);
    EXPECT_EQ(scene_rect(item("SignInButton")).top(), password.bottom() + 14);
    EXPECT_EQ(scene_rect(item("SignInButton")).left(), scene_rect(form).left());
    EXPECT_EQ(item("SignInButton")->width(), item("SignInButtonLabel")->width() + 36);

    state.set_providers(provider_model(&state, {{"M0 0 L24 24", "Twitch"}, {"", "roblox"}}));
    QQuickItem* list = item("SignInProviderList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->height(), 36);
    EXPECT_EQ(form->height(), 36 + 142);
    EXPECT_EQ(scene_rect(item("EmailField")).top(), scene_rect(list).bottom() + 10);
    // A null model has to work as "no providers": the list goes, and its gap with it, so the form
    // returns to the height it started with.
    state.set_providers(nullptr);
    EXPECT_EQ(item("SignInProviderList"), nullptr);
    EXPECT_EQ(item("MedalSignInForm")->height(), 132);
}

// The login is held by the section and not by the form's field, so it outlasts the step that
// replaces the form. The password comes back empty because the submit cleared it, not because of
// the change of step.
TEST_F(Medal, TheFormShowsTheTextsAgainAfterACancelledSecondFactor) {
    type_into("EmailField", "rin");
    type_into("PasswordField", "pw");
    ASSERT_TRUE(testing::wait_until_takes_clicks(item("SignInButton")));
    click("SignInButton");
    calls.take();
    state.set_state(1);
    state.set_state(0);
    EXPECT_EQ(field_text("EmailField"), "rin");
    EXPECT_EQ(field_text("PasswordField"), "");
}

// A fresh card in one sign-in state (as each visit of the settings page builds it) that moves on to
// another.
struct MedalStep : Medal, ::testing::WithParamInterface<std::pair<int, int>> {};

// A click already on its way as the sign-in moves on, handled in the same turn before a frame shows
// the new step, lands on what the user saw there: the card's header, which takes no click. Not on a
// control of the new step ("Sign out", the upload switch), which lies over the header until the card
// lays it out.
TEST_P(MedalStep, AClickInTheTurnOfANewStepLandsOnWhatWasShown) {
    const auto [before, after] = GetParam();
    // Gives the second-factor step its code row when a case starts in state 1; the other starting
    // states do not depend on it.
    state.set_totp_allowed(true);
    state.set_state(before);
    // Just right of the title, where the header shows nothing but its "Unofficial" note.
    const QPoint aimed = scene_rect(item("MedalSectionBadge")).topLeft().toPoint() + QPoint(40, 10);
    // From here to the click nothing may settle. The aim was worked out above, through item(),
    // with the earlier step laid out; another lookup now would lay out the new step and the test
    // would no longer cover the moment it is about.
    state.set_state(after);
    QTest::mouseClick(s.window, Qt::LeftButton, {}, aimed);
    settle();
    EXPECT_EQ(calls.take(), Log{});
    // The upload setting starts off, so a click that reached the switch would leave it on. It is
    // checked on its own, beside the log, because a hit there changes the state as well as calling
    // out.
    EXPECT_FALSE(state.auto_upload());
}

INSTANTIATE_TEST_SUITE_P(Steps, MedalStep, ::testing::Values(std::pair{0, 3}, std::pair{1, 3}, std::pair{2, 3}));

// A click on a control dimmed while a request runs, already on its way as the request ends and
// handled before a frame shows the control usable again, lands on what the user saw: the dimmed
// control, which does nothing. A click once the screen shows it usable acts.
TEST_F(Medal, AClickInTheTurnTheRequestEndsLandsOnWhatWasShown) {
    struct Case {
        int step;
        const char* control;
        Log acts;
    };
    // Both providers and both texts are in place before the loop, so that in step 0 the busy flag
    // is the one thing keeping the buttons from acting. Without the texts the sign-in button would
    // be disabled for another reason and the first half would prove nothing.
    state.set_providers(provider_model(&state, {{"", "Twitch"}, {"", "roblox"}}));
    section()->setProperty("login", "rin");
    section()->setProperty("password", "pa ss");
    for (const Case& c : {Case{3, "MedalSignOutButton", {"sign_out"}},
                          Case{0, "SignInProviderButton", {"sign_in_with_provider Twitch"}},
                          Case{0, "SignInButton", {"sign_in rin pa ss"}}}) {
        SCOPED_TRACE(c.control);
        state.set_state(c.step);
        state.set_busy(true);
        QQuickItem* control = item(c.control);
        ASSERT_NE(control, nullptr);
        // The position is taken while the control is dimmed and used after the request has ended,
        // with no settling in between. The second click, after the wait, shows that the control
        // does act, so the empty log before it was not due to a bad aim.
        const QPoint aimed = centre_of(control);
        state.set_busy(false);
        QTest::mouseClick(s.window, Qt::LeftButton, {}, aimed);
        settle();
        EXPECT_EQ(calls.take(), Log{});

        ASSERT_TRUE(testing::wait_until_takes_clicks(control));
        click_at(control);
        EXPECT_EQ(calls.take(), c.acts);
        // A sign-in with the password empties it, so it is put back after each case and the order
        // of the cases does not matter.
        section()->setProperty("password", "pa ss");
    }
}

struct ProviderGrid : ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ProviderGrid, ColumnsAndCellWidthFollowTheWidth) {
    const auto [width, columns] = GetParam();
    QmlScene s(scene("SignInProviderList { width: " + QByteArray::number(width) + " }"));
    QQuickItem* list = s.item("SignInProviderList");
    EXPECT_EQ(list->property("columns").toInt(), columns);
    // The columns share what the 8 px gaps leave over. At 560 px with 8 columns that is (560 - 56)
    // / 8 = 63, and at 124 px with 2 columns (124 - 8) / 2 = 58, so the cells fill the width with
    // no remainder at the right edge.
    EXPECT_DOUBLE_EQ(list->property("cell_width").toReal(), (width - 8.0 * (columns - 1)) / columns);
}

// The widths sit on either side of a step: cells of at least 58 px with 8 px gaps need 58 + 8 + 58
// = 124 for two columns, so 123 still gives one. At 10 px even one cell is too wide, and the count
// must stay at 1 instead of dropping to 0.
INSTANTIATE_TEST_SUITE_P(Widths, ProviderGrid,
                         ::testing::Values(std::pair{58, 1}, std::pair{123, 1}, std::pair{124, 2}, std::pair{10, 1},
                                           std::pair{560, 8}));

TEST_F(Medal, ProviderButtonsFillTheGridInOrderAndSignInWithTheListedName) {
    section()->setWidth(164);  // a content width of 124: two columns of 58
    state.set_providers(provider_model(
        &state, {{"M0 0 L24 24", "Twitch"}, {"", "roblox"}, {"", "X"}, {"M1 1 L2 2", "steam"}, {"", "Battle.net"}}));
    QQuickItem* list = item("SignInProviderList");
    EXPECT_EQ(list->height(), 124) << "three rows: 3 × 44 − 8";
    const auto buttons = testing::find_items(list, "SignInProviderButton");
    ASSERT_EQ(buttons.size(), 5u);
    for (QQuickItem* button : buttons) {
        // The place is worked out from the button's own model index, row by row: cells start 58 +
        // 8 = 66 px apart across and 36 + 8 = 44 px apart down. Index 3 therefore stands at (66,
        // 44), and index 4 starts the third row at (0, 88).
        const int i = button->property("index").toInt();
        SCOPED_TRACE(i);
        EXPECT_EQ(button->x(), (i % 2) * 66);
        EXPECT_EQ(button->y(), (i / 2) * 44);
        EXPECT_EQ(button->width(), 58);
        EXPECT_EQ(button->height(), 36);
        const bool has_icon = !button->property("icon").toString().isEmpty();
        // A button shows either its mark or its name, never both: an empty icon text selects the
        // label. Both counts are checked, so a hidden choice that is still created would fail too.
        EXPECT_EQ(testing::find_items(button, "SignInProviderIcon").size(), has_icon ? 1u : 0u);
        const auto labels = testing::find_items(button, "SignInProviderLabel");
        ASSERT_EQ(labels.size(), has_icon ? 0u : 1u);
        if (!has_icon) {
            QQuickItem* label = labels.front();
            EXPECT_EQ(text_of(label), button->property("name").toString());
            EXPECT_EQ(label->property("font_size").toInt(), 12);
            const QPointF centre = scene_rect(label).center() - scene_rect(button).topLeft();
            EXPECT_NEAR(centre.x(), 29, 0.5) << "centred";
            EXPECT_NEAR(centre.y(), 18, 0.5);
        } else {
            QQuickItem* icon = testing::find_items(button, "SignInProviderIcon").front();
            // Centred in the 58 × 36 cell: (58 - 16) / 2 = 21 from the left and (36 - 16) / 2 = 10
            // from the top. The exact comparison also keeps the mark on whole pixels within its
            // button.
            EXPECT_EQ(scene_rect(icon), QRectF(scene_rect(button).topLeft() + QPointF(21, 10), QSizeF(16, 16)));
        }
    }
    // Clicked out of order, and with both kinds of button, so the log shows that each sends its
    // own listed name and not the first or the last one. The name goes out exactly as the model
    // holds it, capitals and dot included.
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(buttons[1]));
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(buttons[4]));
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(buttons[0]));
    EXPECT_EQ(calls.take(), (Log{"sign_in_with_provider roblox", "sign_in_with_provider Battle.net",
                                 "sign_in_with_provider Twitch"}));

    state.set_busy(true);
    settle();
    // The pointer is moved onto the button first, since a hover background could only appear with
    // it there. While busy the button has to stay dimmed with a fully transparent frame, as well
    // as ignore the click.
    QTest::mouseMove(s.window, centre_of(buttons[1]));
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(buttons[1]));
    settle();
    EXPECT_TRUE(calls.take().empty());
    EXPECT_EQ(buttons[1]->opacity(), 0.5);
    EXPECT_EQ(colour_of(buttons[1]->findChild<QQuickItem*>("SignInProviderFrame")).alpha(), 0) << "no hover while busy";
}

// Each sign-in mark as the provider buttons draw it, filled in 16 × 16 px, against its path data
// filled by QPainter into the whole box: a box less a stroke the filled mark has not got would
// shrink it by a tenth and shift it, and its ink would no longer match pixel by pixel.
TEST_F(Medal, EachProviderMarkFillsItsSixteenPixels) {
    // The rows come from the real provider list and its marks, so a provider added there is
    // covered without a change here. The path is a string_view, which need not end in a zero,
    // hence the conversion with an explicit size.
    std::vector<std::pair<QString, QString>> rows;
    for (const std::string& key : medal::default_sign_in_providers()) {
        const std::string_view path = medal::sign_in_provider_icon(key);
        rows.emplace_back(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())),
                          QString::fromStdString(key));
    }
    ASSERT_FALSE(rows.empty());
    state.set_providers(provider_model(&state, rows));
    settle();
    const auto buttons = testing::find_items(item("SignInProviderList"), "SignInProviderButton");
    ASSERT_EQ(buttons.size(), rows.size());
    const QImage shot = s.window->grabWindow().convertToFormat(QImage::Format_ARGB32);
    const double ink = qGray(QColor(0xec, 0xee, 0xf3).rgb());
    for (QQuickItem* button : buttons) {
        SCOPED_TRACE(button->property("name").toString().toStdString());
        const auto icons = testing::find_items(button, "SignInProviderIcon");
        ASSERT_EQ(icons.size(), 1u);
        const QRectF box = scene_rect(icons.front());
        ASSERT_EQ(box.size(), QSizeF(16, 16));
        const std::string data = button->property("icon").toString().toStdString();
        galvony::testing::PathReader reader(data);
        std::string error;
        ASSERT_TRUE(reader.read(error)) << error;

        QPainterPath path;
        // Overlapping parts of a mark are filled together by the winding rule, while the default
        // odd-even rule of QPainterPath would leave holes where they overlap. The reference has to
        // use the rule the drawn mark is compared under.
        path.setFillRule(Qt::WindingFill);
        for (const auto& polygon : reader.outline()) {
            QPolygonF points;
            for (const auto& [x, y] : polygon) points << QPointF(x, y);
            path.addPolygon(points);
            path.closeSubpath();
        }
        // As large as the whole screenshot, so that one pair of coordinates addresses the same
        // spot in both images and no offset has to be carried through the loop.
        QImage reference(shot.size(), QImage::Format_ARGB32_Premultiplied);
        reference.fill(Qt::transparent);
        {
            // The painter lives in its own block because it has to be finished before the pixels
            // of the image are read below. The shift is set before the scale and so stays in
            // pixels; the scale then maps the path's 24 units onto 16 px.
            QPainter painter(&reference);
            painter.setRenderHint(QPainter::Antialiasing);
            // The window draws the icon's layer on whole pixels.
            painter.translate(std::round(box.left()), std::round(box.top()));
            painter.scale(16.0 / 24, 16.0 / 24);
            painter.fillPath(path, Qt::white);
        }

        // The button's own background, between its top edge and the mark.
        const double background = qGray(shot.pixel(int(box.center().x()), int(box.top()) - 4));
        // The ink's area and its centre, in pixels, drawn and as QPainter fills the path.
        double drawn = 0, expected = 0;
        QPointF drawn_centre, expected_centre;
        // Reaches 3 px past the box on each side, so ink that has slipped outside is counted and
        // shifts the area and the centre instead of going unseen.
        const QRect area = box.toAlignedRect().adjusted(-3, -3, 3, 3);
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                // Turns a grey value back into coverage: the background counts as 0, the full ink
                // colour as 1, and a grey halfway between as 0.5. The clamp keeps small rounding
                // differences from adding negative ink or more than a full pixel.
                const double cover = std::clamp((qGray(shot.pixel(x, y)) - background) / (ink - background), 0.0, 1.0);
                const double want = qAlpha(reference.pixel(x, y)) / 255.0;
                drawn += cover;
                expected += want;
                drawn_centre += cover * QPointF(x, y);
                expected_centre += want * QPointF(x, y);
            }
        }
        // Stops on a reference with hardly any ink, before it is divided by. Without this an empty
        // path could make the ratios below meaningless.
        ASSERT_GT(expected, 10);
        // A mark drawn a tenth smaller would have 0.9 × 0.9 = 0.81 of the area, far outside the 5
        // percent allowed here, while differences in edge smoothing between the two renderers stay
        // small. The centre catches a mark of the right size in the wrong place.
        EXPECT_NEAR(drawn / expected, 1.0, 0.05) << "the ink's area";
        EXPECT_NEAR((drawn_centre / drawn).x(), (expected_centre / expected).x(), 0.3) << "the ink's centre";
        EXPECT_NEAR((drawn_centre / drawn).y(), (expected_centre / expected).y(), 0.3) << "the ink's centre";
    }
}

// Each sign-in mark drawn large through the window's own path reader covers the bounds that the
// grammar gives its path data: a misread number would cut or stretch the mark.
TEST(ProviderMarks, EachMarkIsDrawnWithinTheBoundsOfItsPath) {
    // One window serves all marks: the square is a placeholder that fills the whole 24-unit box
    // until the loop swaps in each path. At 96 px one path unit is 4 px, so a misread number moves
    // an edge by a visible amount.
    QmlScene s(scene(R"(PathIcon { objectName: "mark"; width: 96; height: 96; filled: true
                                   colour: "white"; commands: "M0 0 H24 V24 H0 Z" })"));
    QQuickItem* mark = s.item("mark");
    ASSERT_NE(mark, nullptr);
    const double unit = 96.0 / 24;
    for (const std::string& key : medal::default_sign_in_providers()) {
        SCOPED_TRACE(key);
        const std::string_view path = medal::sign_in_provider_icon(key);
        std::string error;
        const auto bounds = galvony::testing::PathReader(path).read(error);
        ASSERT_TRUE(bounds) << error;
        mark->setProperty("commands", QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
        settle();
        const QImage shot = s.window->grabWindow();
        const QRectF box = scene_rect(mark);
        // Pixels at least half covered.
        QRect ink;
        for (int y = int(box.top()); y < int(box.bottom()); ++y) {
            for (int x = int(box.left()); x < int(box.right()); ++x) {
                // White on the dark window, so a grey above 128 means at least about half covered.
                // Uniting with an empty QRect gives the other one, which lets the first pixel
                // found start the rectangle.
                if (qGray(shot.pixel(x, y)) > 128) ink |= QRect(x, y, 1, 1);
            }
        }
        ASSERT_FALSE(ink.isEmpty());
        EXPECT_NEAR(ink.left(), box.left() + unit * bounds->left, 1.5);
        EXPECT_NEAR(ink.top(), box.top() + unit * bounds->top, 1.5);
        // QRect's right and bottom name the last pixel inside, while the path's bounds are edges,
        // so one is added. For a path reaching x = 24 in a box starting at 20, the edge is 20 + 96
        // = 116 and the last inked pixel is 115.
        EXPECT_NEAR(ink.right() + 1, box.left() + unit * bounds->right, 1.5);
        EXPECT_NEAR(ink.bottom() + 1, box.top() + unit * bounds->bottom, 1.5);
    }
}

// The second factor, for each set of factors the service allows.
struct SecondFactorCase {
    // The first three flags and the method are set on the state; select, code and placeholder are
    // what the dialog must then show. The placeholder is compared only when a code row is
    // expected, so cases without one leave it empty.
    bool totp, recovery, passkey;
    int method;
    bool select, code;
    const char* placeholder;
};

struct SecondFactor : Medal, ::testing::WithParamInterface<SecondFactorCase> {};

TEST_P(SecondFactor, RowsFollowTheAllowedFactors) {
    const SecondFactorCase& c = GetParam();
    state.set_totp_allowed(c.totp);
    state.set_recovery_allowed(c.recovery);
    state.set_passkey_allowed(c.passkey);
    state.set_mfa_method(c.method);
    // The step is entered last, once the factors and the method are in place, so the dialog is
    // checked as it is first built and not as it changes under way.
    state.set_state(1);
    EXPECT_EQ(item("MfaMethodSelect") != nullptr, c.select);
    EXPECT_EQ(item("MfaCodeStep") != nullptr, c.code);
    EXPECT_EQ(item("MfaVerifyButton") != nullptr, c.code);
    EXPECT_EQ(item("UsePasskeyButton") != nullptr, c.passkey);
    ASSERT_NE(item("MedalSignInDialogCancel"), nullptr);
    if (c.code) {
        EXPECT_EQ(text_of(item("MfaCodeStepPart")), c.placeholder);
    }

    // The rows stand 10 px apart, the buttons 4 px below the last one, left to right.
    QQuickItem* dialog = item("MedalSignInDialog");
    QQuickItem* cancel = item("MedalSignInDialogCancel");
    // A row takes 36 px plus the 10 px gap below it, hence 46. With both rows the buttons start at
    // 92 + 4 = 96 px, and with neither they start 4 px below the top of the dialog.
    const qreal above = (c.select ? 46 : 0) + (c.code ? 46 : 0);
    EXPECT_EQ(scene_rect(cancel).top(), scene_rect(dialog).top() + above + 4);
    qreal x = scene_rect(dialog).left();
    for (const char* name : {"MfaVerifyButton", "UsePasskeyButton", "MedalSignInDialogCancel"}) {
        // A button that is not shown is skipped without moving x, so the next one has to take its
        // place. This catches a gap left for an absent button as well as buttons in the wrong
        // order.
        if (QQuickItem* button = item(name)) {
            EXPECT_EQ(scene_rect(button).left(), x) << name;
            EXPECT_EQ(button->height(), 36) << name;
            x = scene_rect(button).right() + 10;
        }
    }
    if (c.code) {
        EXPECT_EQ(item("MfaCodeStep")->width(), section()->width() - 40);
        // The placeholder is inset 12 px on each side of the field: 600 - 40 = 560 for the field
        // and 560 - 24 = 536 for the text.
        EXPECT_EQ(item("MfaCodeStepPart")->width(), section()->width() - 64);
    }
}

// The select appears only when both the app code and the recovery code are allowed, as there is
// nothing to choose with one. With neither allowed there is no code row or verify button, yet
// cancel remains, even in the last case where no factor is left at all.
INSTANTIATE_TEST_SUITE_P(Factors, SecondFactor,
                         ::testing::Values(SecondFactorCase{true, true, false, 0, true, true, "Code"},
                                           SecondFactorCase{true, true, true, 0, true, true, "Code"},
                                           SecondFactorCase{true, false, false, 0, false, true, "Code"},
                                           SecondFactorCase{false, true, true, 1, false, true, "Recovery code"},
                                           SecondFactorCase{false, false, true, 1, false, false, ""},
                                           SecondFactorCase{false, false, false, 1, false, false, ""}));

struct Mfa : Medal {
    void SetUp() override {
        // The base version installs the logging callbacks, so it has to be called; without it no
        // click in these tests would be recorded. The rest opens the dialog with all three factors
        // allowed and method 0 chosen.
        Medal::SetUp();
        state.set_totp_allowed(true);
        state.set_recovery_allowed(true);
        state.set_passkey_allowed(true);
        state.set_mfa_method(0);
        state.set_state(1);
    }
};

TEST_F(Mfa, TheCodeGoesOutWithTheChosenMethodAndTheFieldEmpties) {
    EXPECT_FALSE(item("MfaVerifyButton")->isEnabled());
    press_enter();
    EXPECT_TRUE(calls.take().empty());

    type_into("MfaCodeStep", "1");
    EXPECT_TRUE(item("MfaVerifyButton")->isEnabled());
    EXPECT_EQ(item("MfaCodeStepPart"), nullptr);
    // Deletes the single character again, which must bring back both the disabled button and the
    // placeholder. Either of them set just once, on the first key, would fail here.
    QTest::keyClick(s.window, Qt::Key_Backspace);
    settle();
    EXPECT_FALSE(item("MfaVerifyButton")->isEnabled());
    EXPECT_NE(item("MfaCodeStepPart"), nullptr);

    // Typed without another click: the field keeps focus through the deletion and, further down,
    // through the submit as well. The space is part of the code and goes out as typed; the
    // trailing 0 in the log is the method.
    type_text(s.window, "123 456");
    press_enter();
    EXPECT_EQ(calls.take(), (Log{"verify_code 123 456 0"}));
    EXPECT_EQ(section_text("code"), "");
    EXPECT_EQ(field_text("MfaCodeStep"), "");

    // Choosing "Recovery code" changes the placeholder and the method, and keeps what was typed.
    type_text(s.window, "abcd-efgh");
    const auto options = testing::find_items(item("MfaMethodSelect"), "SelectOption");
    ASSERT_EQ(options.size(), 2u);
    // Picks the right-hand option by its position, so the test does not depend on the order in
    // which the items are found.
    QQuickItem* recovery = options[0]->x() > options[1]->x() ? options[0] : options[1];
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(recovery));
    settle();
    EXPECT_EQ(state.mfa_method(), 1);
    EXPECT_EQ(field_text("MfaCodeStep"), "abcd-efgh");
    ASSERT_TRUE(testing::wait_until_takes_clicks(item("MfaVerifyButton")));
    click("MfaVerifyButton");
    EXPECT_EQ(calls.take(), (Log{"verify_code abcd-efgh 1"}));
    EXPECT_EQ(item("MfaCodeStep")->property("placeholder").toString(), "Recovery code");
    EXPECT_EQ(text_of(item("MfaCodeStepPart")), "Recovery code");
}

// Assistive tools set a field's value directly, with no key presses. A field that reported just
// typed changes would show the new text while the section still held the old one, and the button
// would stay disabled or send the wrong code.
TEST_F(Mfa, ACodeSetThroughAccessibilityIsTheCodeSent) {
    QQuickItem* input = item("MfaCodeStep")->findChild<QQuickItem*>("TextFieldInput");
    ASSERT_NE(input, nullptr);
    testing::set_accessible_value(input, "654321");
    EXPECT_EQ(section_text("code"), "654321");
    EXPECT_TRUE(item("MfaVerifyButton")->isEnabled());
    ASSERT_TRUE(testing::wait_until_takes_clicks(item("MfaVerifyButton")));
    click("MfaVerifyButton");
    EXPECT_EQ(calls.take(), (Log{"verify_code 654321 0"}));

    // The sign-in form's fields alike.
    state.set_state(0);
    settle();
    for (const char* field : {"EmailField", "PasswordField"}) {
        QQuickItem* text_input = item(field)->findChild<QQuickItem*>("TextFieldInput");
        ASSERT_NE(text_input, nullptr) << field;
        testing::set_accessible_value(text_input, "set");
    }
    EXPECT_EQ(section_text("login"), "set");
    EXPECT_EQ(section_text("password"), "set");
}

// Three refused attempts, by Enter and by two buttons, must leave the log and the code untouched.
// Cancel is the way out of a request that hangs, so it still acts while busy, and it clears the
// code as it goes.
TEST_F(Mfa, WhileACodeIsCheckedOnlyTheSelectAndCancelStayActive) {
    type_into("MfaCodeStep", "999999");
    state.set_busy(true);
    settle();
    EXPECT_EQ(text_of(item("MfaVerifyButtonLabel")), QString("Verifying\u2026"));
    EXPECT_FALSE(item("MfaVerifyButton")->isEnabled());
    EXPECT_EQ(item("MfaCodeStep")->opacity(), 0.6);
    EXPECT_EQ(item("UsePasskeyButton")->opacity(), 0.5);
    press_enter();
    click("MfaVerifyButton");
    click("UsePasskeyButton");
    EXPECT_TRUE(calls.take().empty());
    EXPECT_EQ(section_text("code"), "999999") << "a refused submit keeps the code";

    click("MedalSignInDialogCancel");
    EXPECT_EQ(calls.take(), (Log{"cancel_sign_in"}));
    EXPECT_EQ(section_text("code"), "");
}

TEST_F(Mfa, PasskeyAndCancelRaiseTheirCallbacks) {
    click("UsePasskeyButton");
    EXPECT_EQ(calls.take(), (Log{"sign_in_with_passkey"}));
    type_into("MfaCodeStep", "12");
    click("MedalSignInDialogCancel");
    EXPECT_EQ(calls.take(), (Log{"cancel_sign_in"}));
    EXPECT_EQ(section_text("code"), "") << "emptied before the cancel";
}

// The busy flag is set because cancel has to stay usable during the wait for the browser: full
// opacity, where other controls dim, and a click that gets through.
TEST_F(Medal, BrowserPanelCancelsAtAnyTime) {
    state.set_state(2);
    state.set_busy(true);
    QQuickItem* text = item("BrowserSignInText");
    EXPECT_EQ(text_of(text), "Continue in browser");
    EXPECT_EQ(colour_of(text, "colour"), QColor(0xa1, 0xa7, 0xb4));
    QQuickItem* panel = item("BrowserSignInPanel");
    EXPECT_EQ(panel->height(), 36);
    EXPECT_EQ(scene_rect(item("BrowserSignInCancel")).right(), scene_rect(panel).right());
    EXPECT_EQ(item("BrowserSignInCancel")->opacity(), 1);
    click("BrowserSignInCancel");
    EXPECT_EQ(calls.take(), (Log{"cancel_sign_in"}));
}

TEST_F(Medal, SignedInCardShowsTheAccountAndSignsOutWhenIdle) {
    state.set_state(3);
    struct Case {
        const char* name;
        const char* shown;
    };
    // Only a truly empty name falls back to "Signed in"; a single space counts as a name and is
    // shown as it is. Tags appear literally, since the name comes from an account and must not be
    // read as markup.
    for (const Case& c : {Case{"", "Signed in"}, Case{" ", " "}, Case{"<i>rin</i>", "<i>rin</i>"}}) {
        state.set_account_name(c.name);
        EXPECT_EQ(text_of(item("MedalAccountName")), c.shown);
    }
    state.set_account_name(QString("A very long account name ").repeated(8));
    settle();
    EXPECT_TRUE(item("MedalAccountName")->findChild<QQuickItem*>("TextLabelText")->property("truncated").toBool());
    // A long name gives way to the button, not the other way round: it is cut off at least 12 px
    // before the button, and the card keeps its 36 px height.
    EXPECT_LE(scene_rect(item("MedalAccountName")).right() + 12, scene_rect(item("MedalSignOutButton")).left());
    EXPECT_EQ(item("MedalSignedInCard")->height(), 36);

    state.set_busy(true);
    settle();
    EXPECT_EQ(item("MedalSignOutButton")->opacity(), 0.5);
    click("MedalSignOutButton");
    EXPECT_TRUE(calls.take().empty());
    state.set_busy(false);
    click("MedalSignOutButton");
    EXPECT_EQ(calls.take(), (Log{"sign_out"}));
}

// The busy flag blocks requests to the service, but the switch changes a local setting and has to
// keep working. Clicks go to the track; the label beside it must not act, as on the Discord card.
TEST_F(Medal, TheUploadSwitchFlipsAndSavesEvenWhileBusy) {
    state.set_state(3);
    state.set_busy(true);
    EXPECT_EQ(text_of(item("AutoUploadToggleLabel")), "Upload new clips");
    QQuickItem* track = item("AutoUploadToggleSwitch")->findChild<QQuickItem*>("SettingsSwitchTrack");
    QQuickItem* knob = track->findChild<QQuickItem*>("SettingsSwitchKnob");
    // 3 px is the knob's place while the switch is off, the same as the space above and below it:
    // an 18 px knob in a 24 px track leaves (24 - 18) / 2.
    EXPECT_EQ(knob->x(), 3);
    EXPECT_EQ(knob->width(), 18);
    click_at(track);
    EXPECT_TRUE(state.auto_upload());
    click_at(track);
    EXPECT_FALSE(state.auto_upload());
    EXPECT_EQ(calls.take(), (Log{"save_settings", "save_settings"}));
    click("AutoUploadToggleLabel");
    EXPECT_TRUE(calls.take().empty());
}

// The text field alone.
struct Field : ::testing::Test {
    // The owner holds the value and the field shows it, the way the cards use the field: edits
    // travel back through onEdited and return through the binding. The two counters tell changes
    // made by the user from those the owner makes itself.
    QmlScene s{scene(R"(
        Item { id: owner; objectName: "owner"; width: 300; height: 40
            property string value: ""
            property int edits: 0
            property int accepts: 0
            TextField { objectName: "field"; width: 300; placeholder: "Email or username"
                text: owner.value
                onEdited: { owner.edits++; owner.value = text }
                onAccepted: owner.accepts++ } })")};
    QQuickItem* owner() { return s.item("owner"); }
    QQuickItem* input() { return s.item("TextFieldInput"); }
};

TEST_F(Field, PlaceholderFocusBorderAndEditedOnlyForTheUser) {
    QQuickItem* placeholder = s.item("fieldPlaceholder");
    ASSERT_NE(placeholder, nullptr);
    QQuickItem* field = s.item("field");
    const QRectF box = scene_rect(field);
    EXPECT_EQ(scene_rect(placeholder).left() - box.left(), 12);
    EXPECT_EQ(placeholder->width(), 300 - 24);
    EXPECT_NEAR(scene_rect(placeholder).center().y() - box.top(), 18, 0.5);
    EXPECT_EQ(colour_of(placeholder, "colour"), QColor(0x66, 0x6c, 0x7a));
    // The input spans the full 36 px height but starts 12 px in, and its width is 300 - 24 = 276.
    // It covers the same stretch as the placeholder, so typed text begins where the placeholder
    // stood.
    EXPECT_EQ(scene_rect(input()), QRectF(box.topLeft() + QPointF(12, 0), QSizeF(276, 36)));
    QQuickItem* frame = s.item("TextFieldBox");
    EXPECT_EQ(colour_of(frame), QColor(0x0d, 0x0e, 0x12));
    // The border is an object of its own behind the frame's property, so its colour takes two
    // steps to read.
    EXPECT_EQ(frame->property("border").value<QObject*>()->property("color").value<QColor>(), QColor(0x25, 0x29, 0x33));

    owner()->setProperty("value", "set from outside");
    settle();
    EXPECT_EQ(input()->property("text").toString(), "set from outside");
    EXPECT_EQ(s.item("fieldPlaceholder"), nullptr);
    EXPECT_EQ(owner()->property("edits").toInt(), 0) << "not the user's change";
    owner()->setProperty("value", "");
    settle();
    EXPECT_NE(s.item("fieldPlaceholder"), nullptr);

    // Two characters make two edits, one for each key. Return and the keypad's Enter are separate
    // keys that both have to submit, which makes two accepts, and neither adds an edit.
    QTest::mouseClick(s.window, Qt::LeftButton, {}, centre_of(input()));
    type_text(s.window, "ab");
    QTest::keyClick(s.window, Qt::Key_Return);
    QTest::keyClick(s.window, Qt::Key_Enter);
    settle();
    EXPECT_ENDS_AT(frame->property("border").value<QObject*>()->property("color").value<QColor>(),
                   QColor(0xd9, 0x3f, 0x64, 204))
        << "the accent while it has the keys";
    EXPECT_EQ(owner()->property("value").toString(), "ab");
    EXPECT_EQ(owner()->property("edits").toInt(), 2);
    EXPECT_EQ(owner()->property("accepts").toInt(), 2) << "once per press";
    // Typing replaces the input's text from inside, which could break a plain binding to the
    // owner's value. Clearing the value from outside once more shows that the field still follows
    // it.
    owner()->setProperty("value", "");
    settle();
    EXPECT_EQ(input()->property("text").toString(), "") << "the link survives typing";
}

}  // namespace
}  // namespace galvony::ui
