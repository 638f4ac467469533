// What an assistive tool and the keyboard reach in the main window: every text on show is a text
// node named by that text in each state of the window, whose text interface holds it too and which
// takes no focus, the editor's pictures are graphics, nothing else is a node (not even a scroll
// view or its bars), the text inputs answer as inputs (a password gives out its mask only, the
// share link is read-only, a tool's set-selection selects, offsets count characters), Tab passes
// the fields of a form in order, a code typed as the second-factor step opens goes into its field,
// and the upload and export dialogs hold the keys while they are open and hand them back to the
// editor when they close.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QQuickItem>
#include <QStandardItemModel>
#include <QTest>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "editor_test_support.h"
#include "library_test_support.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::accessible_tree;
using testing::AccessibleNode;
using testing::find_items;
using testing::nodes_inside;
using testing::settle;
using testing::TestWindow;
using testing::visible_texts;

const QString k_link = QStringLiteral("https://medal.tv/games/x/clips/abc");

// The main window with a library of three clips, a 20 s clip in the editor with two sound tracks
// whose waveforms have arrived, its frame shown and the who's-talking overlay on.
struct Shown {
    Shown() {
        auto& p = w.props();
        p.callbacks.format_time.install([](float seconds, bool) { return QString::number(seconds, 'f', 2); });
        p.callbacks.editor_seek.install([this](float seconds) { seeks.push_back(seconds); });
        p.callbacks.editor_toggle_play.install([this] { ++toggles; });
        p.callbacks.editor_close.install([this] { ++closes; });
        p.set_recording_label(QStringLiteral("Last 2 min"));
        p.set_clips(clips.get());
        p.set_clips_summary(QStringLiteral("3 clips"));
        QImage wave(400, 58, QImage::Format_ARGB32_Premultiplied);
        wave.fill(Qt::white);
        for (int row = 0; row < tracks->rowCount(); ++row) {
            tracks->item(row)->setData(wave, role(track_waveform));
            tracks->item(row)->setData(true, role(track_waveform_ready));
        }
        p.set_editor_tracks(tracks.get());
        p.set_editor_duration(20.0f);
        p.set_editor_frame_step(0.5f);
        p.set_editor_in(0.0f);
        p.set_editor_out(20.0f);
        p.set_editor_clip_title(QStringLiteral("Match point"));
        p.set_editor_info(QStringLiteral("1920 x 1080, 60 fps"));
        QImage frame(320, 180, QImage::Format_RGB32);
        frame.fill(Qt::darkCyan);
        p.set_editor_frame(frame);
        auto& overlay = w.window->overlay();
        QImage picture(80, 40, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::gray);
        overlay.set_preview(picture);
        overlay.set_preview_width(0.25f);
        overlay.set_preview_height(0.2f);
        overlay.set_has_voice(true);
        auto& medal = w.window->medal();
        medal.set_upload_title(QStringLiteral("Match point"));
        medal.set_upload_link(k_link);
        medal.set_totp_allowed(true);
        medal.set_recovery_allowed(true);
        medal.set_passkey_allowed(true);
        medal.set_account_name(QStringLiteral("Ann"));
        settle();
    }
    ~Shown() {
        w.props().set_clips(nullptr);
        w.props().set_editor_tracks(nullptr);
        w.window->medal().set_uploads(nullptr);
    }

    static int role(int field) { return testing::tracks::role(field); }
    static constexpr int track_waveform = testing::tracks::track_waveform;
    static constexpr int track_waveform_ready = testing::tracks::track_waveform_ready;

    QQuickItem* item(const char* name) {
        settle();
        return w.item(name);
    }
    // The text input of the field named `field`, or the input itself when it has that name.
    QQuickItem* input(const char* field) {
        QQuickItem* found = item(field);
        if (!found || found->inherits("QQuickTextInput")) return found;
        const auto inputs = find_items(found, "TextFieldInput");
        return inputs.empty() ? nullptr : inputs.front();
    }
    QAccessibleInterface* accessible(QQuickItem* target) {
        QAccessible::setActive(true);
        return target ? QAccessible::queryAccessibleInterface(target) : nullptr;
    }
    void click(QQuickItem* target) {
        QTest::mouseClick(&w.quick(), Qt::LeftButton, {}, testing::centre_of(target));
        settle();
    }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
        QTest::keyClick(&w.quick(), k, modifiers);
        settle();
    }
    void type(const QString& text) {
        for (const QChar c : text) QTest::keyClick(&w.quick(), c.toLatin1());
        settle();
    }
    QQuickItem* focused() { return w.quick().activeFocusItem(); }
    // Whether one of the editor's keys has done something to the clip.
    bool editor_heard() const {
        const auto& p = w.window->props();
        return !seeks.empty() || toggles > 0 || closes > 0 || p.editor_out() != 20.0f || p.editor_in() != 0.0f;
    }
    // The editor's keys that move its selection and play head.
    void press_editor_keys() {
        key(Qt::Key_Right);
        key(Qt::Key_O);
        key(Qt::Key_I);
    }

    TestWindow w;
    std::unique_ptr<QStandardItemModel> clips = testing::clip_model(3);
    std::unique_ptr<QStandardItemModel> tracks = testing::tracks::track_model({"game", "mic"});
    std::unique_ptr<QStandardItemModel> uploads = testing::upload_model(9);
    std::vector<float> seeks;
    int toggles = 0;
    int closes = 0;
};

void show_library(Shown& s) { s.w.props().set_view_state(0); }
// Signed in to Medal with more uploads than the page shows at once, so the page scrolls.
void show_medal_uploads(Shown& s) {
    auto& medal = s.w.window->medal();
    medal.set_state(3);
    medal.set_uploads(s.uploads.get());
    medal.set_uploads_status(1);
    medal.set_uploads_has_more(true);
    s.w.props().set_view_state(0);
}
void show_delete_clip(Shown& s) {
    show_library(s);
    s.w.props().set_delete_index(1);
}
void show_settings(Shown& s) {
    s.w.window->medal().set_state(3);
    s.w.props().set_view_state(2);
}
void show_sign_in(Shown& s) {
    s.w.window->medal().set_state(0);
    s.w.props().set_view_state(2);
}
void show_second_factor(Shown& s) {
    s.w.window->medal().set_state(1);
    s.w.props().set_view_state(2);
}
void show_editor(Shown& s) { s.w.props().set_view_state(1); }
void show_export_dialog(Shown& s) {
    show_editor(s);
    s.w.props().set_export_path(QStringLiteral("/home/ann/Videos/Galvony/Match point.mp4"));
    s.w.props().set_export_dialog_open(true);
}
void show_upload_form(Shown& s) {
    show_editor(s);
    s.w.window->medal().set_upload_state(2);
}
void show_upload_result(Shown& s) {
    show_editor(s);
    s.w.window->medal().set_upload_state(5);
}

struct WindowCase {
    const char* window;
    // The item that holds the window's texts.
    const char* root;
    void (*show)(Shown&);
    // Texts that must be on show, so the walk is not over an empty window.
    std::vector<QString> texts;
    // Pictures that are graphics to a tool.
    std::vector<const char*> graphics;
};

const WindowCase k_windows[] = {
    {"header", "Header", show_library, {"Galvony", "Recording", "Last 2 min", "F8"}, {}},
    {"library", "LibraryPage", show_library, {"Clips", "3 clips", "Clip 0", "Today 14:02 · 42 MB"}, {}},
    {"Medal uploads",
     "LibraryPage",
     show_medal_uploads,
     {"Clips", "Clip 2", "Medal", "Refresh", "Upload 0", "Yesterday · 1 views"},
     {}},
    {"settings", "SettingsPage", show_settings, {"Settings", "Library", "Medal", "Ann", "Sign out"}, {}},
    {"sign-in", "MedalSection", show_sign_in, {"Medal", "Email or username", "Password", "Sign in"}, {}},
    {"second factor",
     "MedalSection",
     show_second_factor,
     {"Authenticator", "Recovery code", "Code", "Verify", "Use passkey", "Cancel"},
     {}},
    {"editor",
     "EditorPage",
     show_editor,
     {"Match point", "Library", "Upload to Medal", "Export", "Set in", "Set out", "game sound", "mic sound", "100%"},
     {"EditorFrame", "WaveformImage", "OverlayPlacementPreview"}},
    {"export dialog", "ExportDialog", show_export_dialog, {"Export", "Audio", "Match point.mp4", "Cancel"}, {}},
    {"upload dialog",
     "UploadDialog",
     show_upload_form,
     {"Upload to Medal", "Title", "Game", "Privacy", "Search", "Unlisted", "Public", "Private", "Cancel", "Upload"},
     {}},
    {"uploaded", "UploadDialog", show_upload_result, {"Uploaded", "Copy", "Open", "Done"}, {}},
    {"delete clip", "DeleteClipDialog", show_delete_clip, {"Cancel", "Delete"}, {}},
};

// A label's text is in its name and in its text interface. What a tool may meet: the texts, the
// pictures and the text inputs. Buttons, switches and choices are not exposed as such (their texts
// are), and nothing the toolkit adds is: a scroll bar or a scroll view's pane is a node the windows
// do not offer. Only a text input takes focus: a tool that moved the focus onto a label or a pane
// would take the keys from the page.
TEST(Accessibility, AToolMeetsOnlyTextsPicturesAndInputsAndEveryShownTextHoldsItsText) {
    for (const WindowCase& c : k_windows) {
        SCOPED_TRACE(c.window);
        Shown s;
        c.show(s);
        QQuickItem* root = s.item(c.root);
        ASSERT_NE(root, nullptr) << c.root;
        const auto tree = accessible_tree(&s.w.quick());
        // The whole window, not only the texts' item.
        testing::expect_only_texts_pictures_and_inputs(tree);
        const auto nodes = nodes_inside(tree, root);

        std::map<QString, int> shown;
        for (const QString& text : visible_texts(root)) ++shown[text];
        std::map<QString, int> named;
        for (const AccessibleNode& node : nodes) {
            SCOPED_TRACE(node.name.toStdString());
            if (node.role != QAccessible::StaticText) continue;
            if (!node.state.invisible) ++named[node.name];
            QAccessibleTextInterface* text = node.interface->textInterface();
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text(0, text->characterCount()), node.name);
            int start = -1, end = -1;
            EXPECT_EQ(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), node.name);
        }
        for (const QString& text : c.texts) EXPECT_GT(shown[text], 0) << "not on show: " << text.toStdString();
        for (const auto& [text, count] : shown) {
            EXPECT_GE(named[text], count) << "shown " << count << " times: " << text.toStdString();
        }
        for (const char* name : c.graphics) {
            QQuickItem* picture = s.item(name);
            ASSERT_NE(picture, nullptr) << name;
            const bool graphic = std::any_of(nodes.begin(), nodes.end(), [&](const AccessibleNode& node) {
                return node.object == picture && node.role == QAccessible::Graphic;
            });
            EXPECT_TRUE(graphic) << name;
        }
    }
}

TEST(Accessibility, APasswordGivesOutItsMaskOnlyAndTheEmailItsText) {
    Shown s;
    show_sign_in(s);
    QQuickItem* email = s.input("EmailField");
    QQuickItem* password = s.input("PasswordField");
    ASSERT_NE(email, nullptr);
    ASSERT_NE(password, nullptr);
    QAccessible::setActive(true);
    // The card lies below the fold; where the keys come from does not matter here.
    password->forceActiveFocus();
    s.type("secretpw");
    email->forceActiveFocus();
    s.type("ann");
    EXPECT_EQ(password->property("text").toString(), "secretpw");

    struct Case {
        QQuickItem* input;
        const char* name;
        QString value;
        bool masked;
    };
    const auto tree = accessible_tree(&s.w.quick());
    for (const AccessibleNode& node : tree) {
        for (const QString& text : {node.name, node.value, node.interface->text(QAccessible::Description)}) {
            EXPECT_FALSE(text.contains("secretpw")) << node.name.toStdString();
        }
    }
    const QString mask(8, password->property("passwordCharacter").toString().front());
    for (const Case& c : {Case{email, "Email or username", "ann", false}, Case{password, "Password", mask, true}}) {
        SCOPED_TRACE(c.name);
        const auto found =
            std::find_if(tree.begin(), tree.end(), [&](const AccessibleNode& n) { return n.object == c.input; });
        ASSERT_NE(found, tree.end()) << "the walk reaches the input";
        QAccessibleInterface* node = found->interface;
        EXPECT_EQ(node->role(), QAccessible::EditableText);
        EXPECT_EQ(node->text(QAccessible::Name), c.name);
        EXPECT_EQ(node->text(QAccessible::Value), c.value);
        EXPECT_EQ(node->state().passwordEdit, c.masked);
        EXPECT_FALSE(node->state().readOnly);
        QAccessibleTextInterface* text = node->textInterface();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->characterCount(), c.value.size());
        EXPECT_EQ(text->text(0, text->characterCount()), c.value);
        int start = 0, end = 0;
        EXPECT_EQ(text->textAtOffset(1, QAccessible::LineBoundary, &start, &end), c.value);
    }
}

struct SelectionCase {
    const char* window;
    void (*show)(Shown&);
    const char* field;
    QString text;
    // Offsets as a tool counts them: characters.
    int start, end;
    QString selected;
    int selected_start, selected_end;
};

const QString k_emoji = QString::fromUtf8("a\xF0\x9F\x98\x80z");

const SelectionCase k_selections[] = {
    {"sign-in", show_sign_in, "EmailField", "ann@example.com", 0, 3, "ann", 0, 3},
    {"sign-in", show_sign_in, "PasswordField", "secretpw", 2, 5, "cre", 2, 5},
    {"second factor", show_second_factor, "MfaCodeStep", "123456", 0, 3, "123", 0, 3},
    {"upload dialog", show_upload_form, "title_input", "Match point", 6, 11, "point", 6, 11},
    {"upload dialog", show_upload_form, "game_input", "Tetris", 0, 99, "Tetris", 0, 6},
    // A character outside the basic plane is one character to a tool, two UTF-16 units to Qt.
    {"upload dialog", show_upload_form, "game_input", k_emoji, 0, 2, QString::fromUtf8("a\xF0\x9F\x98\x80"), 0, 2},
    {"upload dialog", show_upload_form, "game_input", k_emoji, 2, 3, "z", 2, 3},
    {"upload dialog", show_upload_form, "game_input", k_emoji, 1, 2, QString::fromUtf8("\xF0\x9F\x98\x80"), 1, 2},
    {"upload result", show_upload_result, "UploadLinkInput", k_link, 8, 16, "medal.tv", 8, 16},
};

TEST(Accessibility, ATextInputSelectsWhatAToolAsksFor) {
    for (const SelectionCase& c : k_selections) {
        SCOPED_TRACE(std::string(c.window) + " " + c.field + " " + c.text.toStdString());
        Shown s;
        c.show(s);
        QQuickItem* input = s.input(c.field);
        ASSERT_NE(input, nullptr);
        QAccessibleInterface* node = s.accessible(input);
        ASSERT_NE(node, nullptr);
        ASSERT_NE(node->textInterface(), nullptr);
        if (input->property("text").toString() != c.text) testing::set_accessible_value(input, c.text);
        ASSERT_EQ(input->property("text").toString(), c.text);

        node->textInterface()->setSelection(0, c.start, c.end);
        const int from = input->property("selectionStart").toInt();
        EXPECT_EQ(c.text.mid(from, input->property("selectionEnd").toInt() - from), c.selected);
        int start = -1, end = -1;
        node->textInterface()->selection(0, &start, &end);
        EXPECT_EQ(start, c.selected_start);
        EXPECT_EQ(end, c.selected_end);
        EXPECT_EQ(node->textInterface()->selectionCount(), 1);
        EXPECT_EQ(input->property("text").toString(), c.text) << "selecting changes no text";

        node->textInterface()->removeSelection(0);
        EXPECT_EQ(node->textInterface()->selectionCount(), 0);
    }
}

// A tool reads, moves the caret and edits by characters, in inputs and labels alike.
TEST(Accessibility, TextsCountCharactersAsAToolDoes) {
    Shown s;
    show_upload_form(s);
    QQuickItem* game = s.input("game_input");
    ASSERT_NE(game, nullptr);
    testing::set_accessible_value(game, k_emoji);
    QAccessibleTextInterface* text = s.accessible(game)->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->characterCount(), 3);
    EXPECT_EQ(text->text(2, 3), "z");
    int start = -1, end = -1;
    EXPECT_EQ(text->textAtOffset(1, QAccessible::CharBoundary, &start, &end), k_emoji.mid(1, 2));
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 2);
    // The middle of each character's box is over that character.
    for (int offset = 0; offset < 3; ++offset) {
        EXPECT_EQ(text->offsetAtPoint(text->characterRect(offset).center()), offset) << offset;
    }
    text->setCursorPosition(2);
    EXPECT_EQ(game->property("cursorPosition").toInt(), 3) << "before the z";
    EXPECT_EQ(text->cursorPosition(), 2);
    s.accessible(game)->editableTextInterface()->deleteText(2, 3);
    EXPECT_EQ(game->property("text").toString(), k_emoji.left(3));

    s.w.props().set_editor_clip_title(k_emoji);
    QAccessibleTextInterface* title = s.accessible(s.item("EditorClipTitle"))->textInterface();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->characterCount(), 3);
    EXPECT_EQ(title->text(2, 3), "z");
    EXPECT_EQ(title->textAtOffset(2, QAccessible::CharBoundary, &start, &end), "z");
    EXPECT_EQ(start, 2);

    s.w.window->medal().set_upload_state(0);
    show_sign_in(s);
    QQuickItem* password = s.input("PasswordField");
    ASSERT_NE(password, nullptr);
    testing::set_accessible_value(password, k_emoji);
    QAccessibleInterface* masked = s.accessible(password);
    EXPECT_EQ(masked->textInterface()->characterCount(), 3);
    EXPECT_EQ(masked->text(QAccessible::Value).size(), 3) << "one mask character per character";
}

TEST(Accessibility, TheShareLinkIsAReadOnlyTextInputThatNoToolCanChange) {
    Shown s;
    show_upload_result(s);
    QQuickItem* link = s.input("UploadLinkInput");
    ASSERT_NE(link, nullptr);
    QAccessibleInterface* node = s.accessible(link);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::EditableText);
    EXPECT_TRUE(node->state().readOnly);
    EXPECT_FALSE(node->state().editable);
    EXPECT_EQ(node->text(QAccessible::Value), k_link);
    EXPECT_EQ(node->editableTextInterface(), nullptr);
    node->setText(QAccessible::Value, QStringLiteral("https://elsewhere.invalid"));
    settle();
    EXPECT_EQ(link->property("text").toString(), k_link);
    EXPECT_EQ(s.w.window->medal().upload_link(), k_link);
}

// The export dialog's failure message wraps in the dialog: a tool reads it line by line as it
// shows, and finds each character on its line.
TEST(Accessibility, TheExportFailureReadsLineByLineAsItShows) {
    Shown s;
    show_export_dialog(s);
    s.w.props().set_export_message(
        QStringLiteral("Could not export: cannot write /home/ann/Videos/Galvony/Match point 2026-07-28 "
                       "14-34-41 edit.mp4: No space left on device (0x0000001C)"));
    QQuickItem* message = s.item("ExportMessageText");
    ASSERT_NE(message, nullptr);
    QQuickItem* shown = message->findChild<QQuickItem*>("TextLabelText");
    ASSERT_NE(shown, nullptr);
    const int shown_lines = shown->property("lineCount").toInt();
    ASSERT_GE(shown_lines, 3);
    QAccessibleTextInterface* text = s.accessible(message)->textInterface();
    ASSERT_NE(text, nullptr);
    const auto lines = testing::accessible_lines(text);
    ASSERT_EQ(int(lines.size()), shown_lines);
    int above = std::numeric_limits<int>::min();
    for (const auto& [from, to] : lines) {
        SCOPED_TRACE(text->text(from, to).toStdString());
        const QRect first = text->characterRect(from);
        EXPECT_GE(first.top(), above) << "the line lies below the one before";
        for (int offset = from; offset < to; ++offset) {
            const QRect box = text->characterRect(offset);
            EXPECT_FALSE(box.isEmpty()) << offset;
            EXPECT_EQ(box.top(), first.top()) << offset;
            EXPECT_EQ(box.bottom(), first.bottom()) << offset;
        }
        above = first.bottom();
    }
}

// Keyboard.

// A form or dialog state and the inputs its Tab chain holds, in order.
struct TabCase {
    const char* form;
    void (*show)(Shown&);
    std::vector<const char*> fields;
};

TEST(Keyboard, TabPassesTheFieldsOfAFormInOrderAndTypingGoesWhereTheFocusIs) {
    const TabCase cases[] = {
        {"sign-in", show_sign_in, {"EmailField", "PasswordField"}},
        {"upload", show_upload_form, {"title_input", "game_input"}},
    };
    for (const TabCase& c : cases) {
        SCOPED_TRACE(c.form);
        Shown s;
        c.show(s);
        std::vector<QQuickItem*> inputs;
        for (const char* field : c.fields) inputs.push_back(s.input(field));
        for (QQuickItem* input : inputs) ASSERT_NE(input, nullptr);

        // From whatever had the keys when the form appeared, Tab reaches the first field.
        s.key(Qt::Key_Tab);
        ASSERT_EQ(s.focused(), inputs.front());
        for (std::size_t i = 1; i < inputs.size(); ++i) {
            s.key(Qt::Key_Tab);
            EXPECT_EQ(s.focused(), inputs[i]) << c.fields[i];
        }
        s.type("ab");
        EXPECT_TRUE(inputs.back()->property("text").toString().endsWith("ab")) << "typed into the last field";
        for (std::size_t i = inputs.size() - 1; i > 0; --i) {
            s.key(Qt::Key_Tab, Qt::ShiftModifier);
            EXPECT_EQ(s.focused(), inputs[i - 1]) << c.fields[i - 1];
        }
        s.type("cd");
        EXPECT_TRUE(inputs.front()->property("text").toString().endsWith("cd")) << "typed into the first field";
    }
}

TEST(Keyboard, TabGoesRoundTheUploadDialogsInputsAndNoFurther) {
    const TabCase cases[] = {
        {"form", show_upload_form, {"title_input", "game_input"}},
        {"uploaded", show_upload_result, {"UploadLinkInput"}},
    };
    for (const TabCase& c : cases) {
        SCOPED_TRACE(c.form);
        Shown s;
        c.show(s);
        std::set<QQuickItem*> expected;
        for (const char* name : c.fields) expected.insert(s.input(name));
        for (const auto modifiers : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
            std::set<QQuickItem*> reached;
            for (int press = 0; press < 5; ++press) {
                s.key(Qt::Key_Tab, modifiers);
                reached.insert(s.focused());
            }
            EXPECT_EQ(reached, expected);
        }
    }
}

void open_upload(Shown& s, int state) {
    show_editor(s);
    s.w.window->medal().set_upload_state(state);
}
void open_export(Shown& s, bool exporting, bool exported, const QString& message) {
    show_export_dialog(s);
    s.w.props().set_exporting(exporting);
    s.w.props().set_exported(exported);
    s.w.props().set_export_message(message);
}
// What the bridge does when an export ends cancelled, and when an upload dialog is done with.
void export_cancelled(Shown& s) {
    s.w.props().set_exporting(false);
    s.w.props().set_export_dialog_open(false);
}
void upload_closed(Shown& s) { s.w.window->medal().set_upload_state(0); }

TEST(Keyboard, ADialogHoldsTheKeysWhileOpenAndGivesThemBackWhenItCloses) {
    struct Case {
        const char* state;
        const char* dialog;
        std::function<void(Shown&)> open;
        // What closes it: a click on this element, or else the bridge.
        const char* close_with;
        void (*bridge_close)(Shown&);
    };
    const auto upload = [](int state) { return [state](Shown& s) { open_upload(s, state); }; };
    const auto export_in = [](bool exporting, bool exported, const char* message) {
        return [=](Shown& s) { open_export(s, exporting, exported, QString::fromUtf8(message)); };
    };
    const Case cases[] = {
        {"checking", "UploadDialog", upload(1), "UploadDialogScrimTouch", nullptr},
        {"form", "UploadDialog", upload(2), "UploadCancelButton", nullptr},
        {"form", "UploadDialog", upload(2), "UploadDialogScrimTouch", nullptr},
        {"may not upload", "UploadDialog", upload(3), nullptr, upload_closed},
        {"uploading", "UploadDialog", upload(4), nullptr, upload_closed},
        {"uploaded", "UploadDialog", upload(5), "UploadDoneButton", nullptr},
        {"ready", "ExportDialog", export_in(false, false, ""), "ExportCancelButton", nullptr},
        {"ready", "ExportDialog", export_in(false, false, ""), "ExportDialogScrimTouch", nullptr},
        {"exporting", "ExportDialog", export_in(true, false, ""), nullptr, export_cancelled},
        {"failed", "ExportDialog", export_in(false, false, "Export failed: disk full"), "ExportCancelButton", nullptr},
        {"exported", "ExportDialog", export_in(false, true, ""), "ExportDoneButton", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dialog) + " " + c.state + " " + (c.close_with ? c.close_with : "bridge"));
        Shown s;
        show_editor(s);
        settle();
        c.open(s);
        settle();
        ASSERT_NE(s.item(c.dialog), nullptr);
        s.press_editor_keys();
        s.key(Qt::Key_Space);
        EXPECT_FALSE(s.editor_heard()) << "a key reached the editor under the dialog";
        // Escape over the export dialog still asks to leave the editor, which the bridge refuses
        // while an export runs; over the upload dialog it does nothing.
        s.key(Qt::Key_Escape);
        EXPECT_EQ(s.closes, c.dialog == std::string("ExportDialog") ? 1 : 0);
        s.closes = 0;

        if (c.close_with) {
            QQuickItem* closer = s.item(c.close_with);
            ASSERT_NE(closer, nullptr);
            // The scrim's middle lies under the panel; its corner does not.
            if (std::string(c.close_with).ends_with("ScrimTouch")) {
                QTest::mouseClick(&s.w.quick(), Qt::LeftButton, {}, QPoint(5, 5));
                settle();
            } else {
                s.click(closer);
            }
        } else {
            c.bridge_close(s);
        }
        settle();
        ASSERT_EQ(s.item(c.dialog), nullptr);
        s.press_editor_keys();
        EXPECT_EQ(s.seeks.size(), 1u) << "Right seeks again";
        EXPECT_FLOAT_EQ(s.w.props().editor_out(), 0.5f) << "o sets the out-point again";
    }
}

// What an AT-SPI tool's grabFocus does to an item: its focus action, where it offers one.
void grab_focus(QAccessibleInterface* node) {
    if (testing::offers_focus_action(node)) {
        node->actionInterface()->doAction(QAccessibleActionInterface::setFocusAction());
    }
}

TEST(Keyboard, AToolsFocusOnALabelLeavesTheEditorItsKeys) {
    Shown s;
    show_editor(s);
    int labels = 0;
    for (const AccessibleNode& node : nodes_inside(accessible_tree(&s.w.quick()), s.item("EditorPage"))) {
        if (node.role != QAccessible::StaticText) continue;
        ++labels;
        grab_focus(node.interface);
        settle();
    }
    ASSERT_GT(labels, 5);
    s.press_editor_keys();
    EXPECT_EQ(s.seeks.size(), 1u) << "Right seeks";
    EXPECT_FLOAT_EQ(s.w.props().editor_out(), 0.5f) << "o sets the out-point";
}

TEST(Keyboard, ACodeTypedAsTheSecondFactorStepOpensGoesIntoItsField) {
    // The factors the pending sign-in allows: with both, a choice stands above the code field.
    struct Case {
        bool totp, recovery;
    };
    for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.totp ? "totp " : "") + (c.recovery ? "recovery" : ""));
        Shown s;
        show_sign_in(s);
        auto& medal = s.w.window->medal();
        QString sent;
        medal.callbacks.sign_in.install([&](const QString& login, const QString& password) {
            sent = login + " " + password;
            medal.set_busy(true);
        });
        QString code;
        medal.callbacks.verify_code.install([&](const QString& typed, int) { code = typed; });
        s.key(Qt::Key_Tab);
        s.type("ann");
        s.key(Qt::Key_Tab);
        s.type("secretpw");
        s.key(Qt::Key_Return);
        ASSERT_EQ(sent, "ann secretpw");
        // The bridge's answer: a second factor is needed.
        medal.set_busy(false);
        medal.set_totp_allowed(c.totp);
        medal.set_recovery_allowed(c.recovery);
        medal.set_passkey_allowed(true);
        medal.set_mfa_method(c.totp ? 0 : 1);
        medal.set_state(1);
        settle();
        ASSERT_NE(s.item("MfaCodeStep"), nullptr);

        s.type("123456");
        s.key(Qt::Key_Return);
        EXPECT_EQ(code, "123456");
    }
}

TEST(Keyboard, KeysTypedIntoTheUploadFormStayInItAndTheEditorHasThemAfterwards) {
    Shown s;
    show_upload_form(s);
    s.key(Qt::Key_Tab);
    s.type("o");
    s.key(Qt::Key_Right);
    EXPECT_EQ(s.w.window->medal().upload_title(), "Match pointo");
    EXPECT_FLOAT_EQ(s.w.props().editor_out(), 20.0f);
    EXPECT_TRUE(s.seeks.empty());
    s.w.window->medal().set_upload_state(0);
    settle();
    s.key(Qt::Key_Right);
    EXPECT_EQ(s.seeks.size(), 1u);
}

}  // namespace
}  // namespace galvony::ui
