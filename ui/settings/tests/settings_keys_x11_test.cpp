// The settings page's keys as a user meets them: the main window on an X server of this program's
// own, keys typed through the X server, and the focus events that Qt hands to AT-SPI written down as
// they go out. Tab brings the field it reaches into sight and the text typed next lands there; the
// keys stay with something that uses them through every step of a Medal sign-in, and a tool hears
// the focus land only on text inputs; Tab goes round the fields on show and nothing else.
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "galvony/testing/process.h"
#include "galvony/testing/ui_wait.h"
#include "private_display.h"
#include "ui_globals.h"
#include "ui_test_support.h"

Q_IMPORT_QML_PLUGIN(Galvony_UiPlugin)

namespace galvony::ui {
namespace {

using namespace std::chrono_literals;
using testing::scene_rect;
using testing::settle;

// A focus event on its way to AT-SPI, as a tool hears it.
struct FocusHeard {
    QAccessible::Role role = QAccessible::NoRole;
    QString name;
    std::string what;
};
std::vector<FocusHeard>* g_heard = nullptr;

void hear(QAccessibleEvent* event) {
    if (!g_heard || event->type() != QAccessible::Focus) return;
    QObject* object = event->object();
    QAccessibleInterface* node = event->accessibleInterface();
    g_heard->push_back({node ? node->role() : QAccessible::NoRole, node ? node->text(QAccessible::Name) : QString(),
                        object
                            ? std::string(object->metaObject()->className()) + " " + object->objectName().toStdString()
                            : std::string("nothing")});
}

// Counts the keys other than modifiers that reach the window, so a test knows when the X server's
// keys have all arrived.
class KeyCounter : public QObject {
public:
    int pressed = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const int code = key->key();
        if (!key->isAutoRepeat() && code != Qt::Key_Shift && code != Qt::Key_Control && code != Qt::Key_Alt &&
            code != Qt::Key_Meta) {
            ++pressed;
        }
        return false;
    }
};

bool on_x11() { return QGuiApplication::platformName() == "xcb"; }

// The main window as the program opens it, with the Medal bridge's first moves installed; its
// answers are the tests' to give.
class SettingsKeys {
public:
    void start() {
        ASSERT_TRUE(galvony::testing::wait_for([] { return QAccessible::isActive(); }, 60s))
            << "Qt's AT-SPI bridge did not start: no accessibility bus in this session";
        w = std::make_unique<testing::TestWindow>();
        ASSERT_TRUE(w->window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w->quick()));
        ASSERT_EQ(w->quick().size(), QSize(1180, 760)) << "the window as it opens";
        ASSERT_NO_FATAL_FAILURE(xdotool({"windowfocus", "--sync", std::to_string(w->quick().winId())}));
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w->quick()));
        w->quick().installEventFilter(&counter);
        auto& medal = w->window->medal();
        medal.callbacks.sign_in.install([this, &medal](const QString& login, const QString& password) {
            sent.push_back(login + " " + password);
            medal.set_message({});
            medal.set_busy(true);
        });
        medal.callbacks.verify_code.install([this, &medal](const QString& code, int) {
            sent.push_back(code);
            medal.set_message({});
            medal.set_busy(true);
        });
        medal.callbacks.cancel_sign_in.install([&medal] {
            medal.set_busy(false);
            medal.set_message({});
            medal.set_state(0);
        });
        g_heard = &heard;
        QAccessible::installUpdateHandler(hear);
    }
    ~SettingsKeys() {
        QAccessible::installUpdateHandler(nullptr);
        g_heard = nullptr;
    }

    void open_settings() {
        w->props().set_view_state(2);
        settle();
        ASSERT_NE(w->item("SettingsPage"), nullptr);
    }
    // Keys as xdotool names them ("Tab", "shift+Tab", "Return"), typed through the X server; returns
    // once the window has had them all.
    void keys(const std::vector<std::string>& names) { send({"key"}, names, static_cast<int>(names.size())); }
    void type(const std::string& text) { send({"type"}, {text}, static_cast<int>(text.size())); }
    // A click on the named element, turning the wheel over the page first, as a user does, until
    // the element is in sight.
    void click(const char* name) {
        QQuickItem* target = w->item(name);
        QQuickItem* view = w->item("SettingsScrollView");
        ASSERT_NE(target, nullptr) << name;
        ASSERT_NE(view, nullptr);
        const auto in_sight = [&] { return scene_rect(view).contains(scene_rect(target)); };
        const QPoint over = view->mapToGlobal(view->boundingRect().center()).toPoint();
        for (int turn = 0; turn < 40 && !in_sight(); ++turn) {
            const bool down = scene_rect(target).bottom() > scene_rect(view).bottom();
            xdotool(
                {"mousemove", "--sync", std::to_string(over.x()), std::to_string(over.y()), "click", down ? "5" : "4"});
            galvony::testing::settle(100ms);
        }
        ASSERT_TRUE(in_sight()) << name;
        // A press on content still gliding after the wheel only stops it.
        auto* content = view->property("contentItem").value<QQuickItem*>();
        ASSERT_TRUE(galvony::testing::wait_for([&] { return !content->property("moving").toBool(); }, 10s));
        const QPoint at = target->mapToGlobal(target->boundingRect().center()).toPoint();
        xdotool({"mousemove", "--sync", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
        settle();
    }

    // The bridge's answers.
    void fail(const char* message) {
        auto& medal = w->window->medal();
        medal.set_busy(false);
        medal.set_message(QString::fromUtf8(message));
        settle();
    }
    void second_factor() {
        auto& medal = w->window->medal();
        medal.set_totp_allowed(true);
        medal.set_recovery_allowed(true);
        medal.set_passkey_allowed(true);
        medal.set_mfa_method(0);
        medal.set_busy(false);
        medal.set_state(1);
        settle();
    }
    void signed_in() {
        auto& medal = w->window->medal();
        medal.set_busy(false);
        medal.set_message({});
        medal.set_state(3);
        settle();
    }
    // From the page as it opens, by keys alone.
    void sign_in() {
        keys({"Tab"});
        type("ann@x.io");
        keys({"Tab"});
        type("secretpw");
        keys({"Return"});
        ASSERT_EQ(sent, std::vector<QString>{"ann@x.io secretpw"});
    }
    void sign_in_to_second_factor() {
        sign_in();
        second_factor();
        ASSERT_NE(w->item("MfaCodeStep"), nullptr);
    }
    void send_a_code() {
        sign_in_to_second_factor();
        type("123456");
        keys({"Return"});
    }

    QQuickItem* focused() { return w->quick().activeFocusItem(); }
    QQuickItem* input_of(const char* field) {
        QQuickItem* found = w->item(field);
        return found ? found->property("input").value<QQuickItem*>() : nullptr;
    }
    QString text_of(const char* field) {
        QQuickItem* found = w->item(field);
        return found ? found->property("text").toString() : QString();
    }

    // Every focus event heard so far names a text input by its name: none lands on a pane, a
    // loader or anything else a tool cannot find in the tree.
    void expect_focus_heard_only_on_inputs() {
        for (const FocusHeard& h : heard) {
            EXPECT_EQ(h.role, QAccessible::EditableText)
                << "focus heard on " << h.what << " named '" << h.name.toStdString() << "'";
            EXPECT_FALSE(h.name.isEmpty()) << h.what;
        }
    }

    KeyCounter counter;
    std::unique_ptr<testing::TestWindow> w;
    std::vector<FocusHeard> heard;
    std::vector<QString> sent;

private:
    static void xdotool(std::vector<std::string> argv) {
        argv.insert(argv.begin(), "xdotool");
        ASSERT_EQ(galvony::testing::run_process(argv).exit_code, 0);
    }
    void send(std::vector<std::string> argv, const std::vector<std::string>& args, int count) {
        argv.insert(argv.end(), args.begin(), args.end());
        const int before = counter.pressed;
        ASSERT_NO_FATAL_FAILURE(xdotool(argv));
        ASSERT_TRUE(galvony::testing::wait_for([&] { return counter.pressed >= before + count; }, 20s))
            << "keys that arrived: " << counter.pressed - before << " of " << count;
        settle();
    }
};

// What the X server shows of the window.
QImage on_screen(QQuickWindow& window) { return window.screen()->grabWindow(window.winId()).toImage(); }

// Pixels of the window's text colour within `box` of the screen's picture of the window.
int text_pixels(const QImage& shot, const QRect& box) {
    int bright = 0;
    const QRect inside = box.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (qGray(shot.pixel(x, y)) > 180) ++bright;
        }
    }
    return bright;
}

struct ShowCase {
    const char* what;
    std::function<void(SettingsKeys&)> arrive;
    std::vector<std::string> keys;
    // The field that has the keys after them.
    const char* field;
};

// The Medal card lies below the Capture and Recording cards: in the window as it opens its fields
// are below the window's edge until the page scrolls to them.
TEST(SettingsKeys, TheFieldThatTakesTheKeysComesIntoSightAndTheTextLandsInIt) {
    if (!on_x11()) GTEST_SKIP() << "needs an X server and a D-Bus session (run under scripts/test-env)";
    const ShowCase cases[] = {
        {"Tab", [](SettingsKeys& t) { t.open_settings(); }, {"Tab"}, "EmailField"},
        {"Tab twice", [](SettingsKeys& t) { t.open_settings(); }, {"Tab", "Tab"}, "PasswordField"},
        {"Shift+Tab", [](SettingsKeys& t) { t.open_settings(); }, {"shift+Tab"}, "PasswordField"},
        {"the second-factor step taking them",
         [](SettingsKeys& t) {
             t.open_settings();
             t.sign_in_to_second_factor();
         },
         {},
         "MfaCodeStep"},
        {"an upload without a session, which opens the page",
         [](SettingsKeys& t) {
             t.w->props().set_view_state(1);
             t.w->window->medal().set_upload_state(1);
             settle();
             // What the bridge does on finding no session.
             t.w->window->medal().set_upload_state(0);
             t.w->props().set_view_state(0);
             t.open_settings();
         },
         {"Tab"},
         "EmailField"},
    };
    for (const ShowCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsKeys t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        ASSERT_NO_FATAL_FAILURE(c.arrive(t));
        if (!c.keys.empty()) t.keys(c.keys);
        QQuickItem* field = t.w->item(c.field);
        ASSERT_NE(field, nullptr);
        ASSERT_EQ(t.focused(), t.input_of(c.field));

        QQuickItem* view = t.w->item("SettingsScrollView");
        ASSERT_NE(view, nullptr);
        const QRectF sight = scene_rect(view);
        EXPECT_TRUE(QRectF(0, 0, 1180, 760).contains(sight));
        EXPECT_TRUE(galvony::testing::wait_for([&] { return sight.contains(scene_rect(field)); }, 10s))
            << "the field at window y " << scene_rect(field).y() << " to " << scene_rect(field).bottom()
            << ", the page's view from " << sight.y() << " to " << sight.bottom();

        t.type("ann@x.io");
        EXPECT_TRUE(t.text_of(c.field).endsWith("ann@x.io")) << t.text_of(c.field).toStdString();
        const QRect box = scene_rect(field).toAlignedRect();
        EXPECT_TRUE(galvony::testing::wait_for([&] { return text_pixels(on_screen(t.w->quick()), box) > 20; }, 10s))
            << "the typed text is on the screen";
    }
}

struct StepCase {
    const char* what;
    std::function<void(SettingsKeys&)> step;
    // The field that has the keys after the step, or null for the page's own key handler.
    const char* field;
};

// When the field that has the keys is disabled ("Signing in…", "Verifying…") or taken away, the
// keys go to the page's key handler, where Escape leaves the page without a Tab first; a field
// enabled again after a failure takes them back, and a new step's field takes them.
TEST(SettingsKeys, AfterEachSignInStepTheKeysStayWithSomethingThatUsesThem) {
    if (!on_x11()) GTEST_SKIP() << "needs an X server and a D-Bus session (run under scripts/test-env)";
    const StepCase cases[] = {
        {"signing in", [](SettingsKeys& t) { t.sign_in(); }, nullptr},
        {"a wrong password",
         [](SettingsKeys& t) {
             t.sign_in();
             t.fail("Wrong email or password");
         },
         "PasswordField"},
        {"signed in",
         [](SettingsKeys& t) {
             t.sign_in();
             t.signed_in();
         },
         nullptr},
        {"a second factor", [](SettingsKeys& t) { t.sign_in_to_second_factor(); }, "MfaCodeStep"},
        {"verifying a code",
         [](SettingsKeys& t) {
             t.send_a_code();
             ASSERT_EQ(t.sent, (std::vector<QString>{"ann@x.io secretpw", "123456"}));
         },
         nullptr},
        {"a wrong code",
         [](SettingsKeys& t) {
             t.send_a_code();
             t.fail("Wrong code");
         },
         "MfaCodeStep"},
        {"signed in with a code",
         [](SettingsKeys& t) {
             t.send_a_code();
             t.signed_in();
         },
         nullptr},
        {"the second factor cancelled",
         [](SettingsKeys& t) {
             t.sign_in_to_second_factor();
             t.click("MedalSignInDialogCancel");
             ASSERT_EQ(t.w->window->medal().state(), 0);
         },
         nullptr},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsKeys t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        t.open_settings();
        ASSERT_NO_FATAL_FAILURE(c.step(t));
        if (c.field) {
            ASSERT_NE(t.w->item(c.field), nullptr);
            EXPECT_EQ(t.focused(), t.input_of(c.field));
            const QString before = t.text_of(c.field);
            t.type("zz");
            EXPECT_EQ(t.text_of(c.field), before + "zz");
        } else {
            EXPECT_EQ(t.focused(), t.w->item("SettingsKeyHandler"));
            t.keys({"Escape"});
            EXPECT_EQ(t.w->props().view_state(), 0) << "Escape left the page";
        }
        t.expect_focus_heard_only_on_inputs();
    }
}

// Escape leaves the page wherever the keys are on it: a field passes on the keys it does not use,
// and they reach the page's key handler.
TEST(SettingsKeys, EscapeLeavesThePageFromAField) {
    if (!on_x11()) GTEST_SKIP() << "needs an X server and a D-Bus session (run under scripts/test-env)";
    const StepCase cases[] = {
        {"the email field", [](SettingsKeys& t) { t.keys({"Tab"}); }, "EmailField"},
        {"the password field", [](SettingsKeys& t) { t.keys({"shift+Tab"}); }, "PasswordField"},
        {"the code field after a wrong code",
         [](SettingsKeys& t) {
             t.send_a_code();
             t.fail("Wrong code");
         },
         "MfaCodeStep"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsKeys t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        t.open_settings();
        ASSERT_NO_FATAL_FAILURE(c.step(t));
        t.type("ann");
        ASSERT_EQ(t.focused(), t.input_of(c.field));
        EXPECT_TRUE(t.text_of(c.field).endsWith("ann")) << t.text_of(c.field).toStdString();
        t.keys({"Escape"});
        EXPECT_EQ(t.w->props().view_state(), 0) << "Escape left the page";
        EXPECT_EQ(t.w->item("SettingsPage"), nullptr);
    }
}

// The Medal card's message line lies under its form, below the window's edge as the window opens
// and below the field the page has scrolled to: the message that answers the user's Enter comes
// into sight with the field that has the keys. A message that answers nothing moves nothing.
TEST(SettingsKeys, TheAnswerToEnterComesIntoSightWithTheField) {
    if (!on_x11()) GTEST_SKIP() << "needs an X server and a D-Bus session (run under scripts/test-env)";
    const StepCase cases[] = {
        {"a wrong password",
         [](SettingsKeys& t) {
             t.sign_in();
             t.fail("Wrong email or password");
         },
         "PasswordField"},
        {"a wrong code",
         [](SettingsKeys& t) {
             t.send_a_code();
             t.fail("Wrong code");
         },
         "MfaCodeStep"},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsKeys t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        // One there as the page opens answers nothing the user did: the page opens at its top.
        t.w->window->medal().set_message("Could not reach Medal");
        t.open_settings();
        ASSERT_NE(t.w->item("SettingsMessage"), nullptr);
        galvony::testing::settle(300ms);
        auto* content = t.w->item("SettingsScrollView")->property("contentItem").value<QQuickItem*>();
        EXPECT_EQ(content->property("contentY").toReal(), 0);

        ASSERT_NO_FATAL_FAILURE(c.step(t));
        QQuickItem* view = t.w->item("SettingsScrollView");
        QQuickItem* message = t.w->item("SettingsMessage");
        QQuickItem* field = t.w->item(c.field);
        ASSERT_NE(view, nullptr);
        ASSERT_NE(message, nullptr);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(t.focused(), t.input_of(c.field));
        const QRectF sight = scene_rect(view);
        EXPECT_TRUE(galvony::testing::wait_for(
            [&] { return sight.contains(scene_rect(message)) && sight.contains(scene_rect(field)); }, 10s))
            << "the message at window y " << scene_rect(message).y() << " to " << scene_rect(message).bottom()
            << ", the field at " << scene_rect(field).y() << " to " << scene_rect(field).bottom()
            << ", the page's view from " << sight.y() << " to " << sight.bottom();
    }
}

struct ChainCase {
    const char* what;
    std::function<void(SettingsKeys&)> arrive;
    const char* key;
    // Where the keys are after each press: a field, or null for the page's key handler.
    std::vector<const char*> stops;
};

// Tab goes round the text fields on show, in order, and stops nowhere else: not on the page's key
// handler, where typed text would be lost. Where no field is on show the keys stay where Escape
// works.
TEST(SettingsKeys, TabGoesRoundTheFieldsOnShowOnly) {
    if (!on_x11()) GTEST_SKIP() << "needs an X server and a D-Bus session (run under scripts/test-env)";
    const ChainCase cases[] = {
        {"sign-in form",
         [](SettingsKeys& t) { t.open_settings(); },
         "Tab",
         {"EmailField", "PasswordField", "EmailField", "PasswordField", "EmailField"}},
        {"sign-in form backwards",
         [](SettingsKeys& t) { t.open_settings(); },
         "shift+Tab",
         {"PasswordField", "EmailField", "PasswordField", "EmailField"}},
        {"second factor",
         [](SettingsKeys& t) {
             t.open_settings();
             t.sign_in_to_second_factor();
         },
         "Tab",
         {"MfaCodeStep", "MfaCodeStep"}},
        {"signed in",
         [](SettingsKeys& t) {
             t.w->window->medal().set_state(3);
             t.open_settings();
         },
         "Tab",
         {nullptr, nullptr}},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsKeys t;
        ASSERT_NO_FATAL_FAILURE(t.start());
        ASSERT_NO_FATAL_FAILURE(c.arrive(t));
        for (std::size_t i = 0; i < c.stops.size(); ++i) {
            SCOPED_TRACE(i);
            t.keys({c.key});
            EXPECT_EQ(t.focused(), c.stops[i] ? t.input_of(c.stops[i]) : t.w->item("SettingsKeyHandler"))
                << (t.focused() ? t.focused()->metaObject()->className() : "nothing") << " "
                << (t.focused() ? t.focused()->objectName().toStdString() : "");
        }
        if (!c.stops.back()) {
            t.keys({"Escape"});
            EXPECT_EQ(t.w->props().view_state(), 0) << "Escape left the page";
        }
    }
}

}  // namespace
}  // namespace galvony::ui

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Inside the test world: an X server of this program's own, so no other test's window takes the
    // keys typed here, and the session's accessibility bus, which Qt's bridge joins as it would for
    // a screen reader.
    std::unique_ptr<galvony::testing::PrivateDisplay> display;
    if (galvony::testing::have_env("DISPLAY") && galvony::testing::have_env("DBUS_SESSION_BUS_ADDRESS")) {
        display = std::make_unique<galvony::testing::PrivateDisplay>("1920x1080x24");
        (void)galvony::testing::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                             "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
        qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
