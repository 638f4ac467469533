// What assistive tools read of the shared texts, a TextLabel and a TextField: every boundary a tool
// may ask for answers at once with the item AT-SPI's "start" boundaries give, at every offset of
// any text and past its end, by characters, and never with a password's characters; a password's
// events carry its mask; each character of a field has its own box in either direction of
// writing; a label reads line by line as it shows, each character boxed where it is drawn, and an
// elided label's cut characters at its ellipsis; a text or picture scrolled out of its window, or
// clipped away by the scroll view that holds it, is off screen; and a picture is a node only while
// it shows one.
#include "text_accessible.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QQuickItem>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text_boundaries.h"
#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::QmlScene;
using testing::settle;

// Ends the test program with a message naming the call when a call the test makes does not return
// within the limit: a call that never returns fails the run instead of holding it until ctest's
// own timeout.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // What the test calls next.
    void calling(std::string what) {
        std::lock_guard lock(mutex_);
        what_ = std::move(what);
        ++calls_;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            const long long calls = calls_;
            if (wake_.wait_for(lock, limit_, [&] { return done_ || calls_ != calls; })) continue;
            std::fprintf(stderr, "no answer within %llds: %s\n", static_cast<long long>(limit_.count()), what_.c_str());
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;  // guards what_, calls_ and done_
    std::condition_variable wake_;
    std::string what_ = "nothing yet";
    long long calls_ = 0;
    bool done_ = false;
    std::thread thread_;
};

// A label and a field side by side, the field wide enough for every text here.
struct Texts {
    Texts()
        : scene(
              "import QtQuick\nimport Galvony.Ui\n"
              "Window { width: 700; height: 200\n"
              "  TextLabel { objectName: \"label\" }\n"
              "  TextField { objectName: \"field\"; y: 40; width: 400; placeholder: \"Name\" }\n"
              "  TextField { objectName: \"password\"; y: 80; width: 400; placeholder: \"Password\";\n"
              "              input_type: TextField.Password } }") {
        QAccessible::setActive(true);
    }

    QQuickItem* input(const char* field) {
        QQuickItem* found = scene.item(field);
        return found ? found->findChild<QQuickItem*>("TextFieldInput") : nullptr;
    }
    // The text interfaces of the label and of the field, both holding `text`.
    std::vector<QAccessibleTextInterface*> holding(const QString& text) {
        scene.item("label")->setProperty("text", text);
        scene.item("field")->setProperty("text", text);
        settle();
        std::vector<QAccessibleTextInterface*> out;
        for (QQuickItem* item : {scene.item("label"), input("field")}) {
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item);
            out.push_back(node ? node->textInterface() : nullptr);
        }
        return out;
    }

    QmlScene scene;
};

const char* boundary_name(QAccessible::TextBoundaryType type) {
    switch (type) {
        case QAccessible::CharBoundary:
            return "character";
        case QAccessible::WordBoundary:
            return "word";
        case QAccessible::SentenceBoundary:
            return "sentence";
        case QAccessible::ParagraphBoundary:
            return "paragraph";
        case QAccessible::LineBoundary:
            return "line";
        case QAccessible::NoBoundary:
            return "no boundary";
    }
    return "?";
}
const char* item_name(TextItem which) {
    return which == TextItem::before ? "before" : which == TextItem::at ? "at" : "after";
}

constexpr QAccessible::TextBoundaryType k_boundaries[] = {
    QAccessible::CharBoundary,      QAccessible::WordBoundary, QAccessible::SentenceBoundary,
    QAccessible::ParagraphBoundary, QAccessible::LineBoundary, QAccessible::NoBoundary,
};
constexpr TextItem k_items[] = {TextItem::before, TextItem::at, TextItem::after};

struct Answer {
    QString text;
    int start = 0;
    int end = 0;
};

Answer ask(QAccessibleTextInterface* text, TextItem which, int offset, QAccessible::TextBoundaryType type) {
    Answer out{{}, -2, -2};
    switch (which) {
        case TextItem::before:
            out.text = text->textBeforeOffset(offset, type, &out.start, &out.end);
            break;
        case TextItem::at:
            out.text = text->textAtOffset(offset, type, &out.start, &out.end);
            break;
        case TextItem::after:
            out.text = text->textAfterOffset(offset, type, &out.start, &out.end);
            break;
    }
    return out;
}

const QString k_emoji = QString::fromUtf8("a\xF0\x9F\x98\x80z");
const QString k_marked = QString::fromUtf8("e\xCC\x81t");  // é as e and a combining accent
const QString k_hebrew = QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D");

// An expected item: its text and where it starts, by characters.
struct Item {
    QString text;
    int start;
};

struct BoundaryCase {
    QString text;
    QAccessible::TextBoundaryType type;
    int offset;
    Item before, at, after;
};

const BoundaryCase k_cases[] = {
    // At the end a word is the last one, and a screen reader asks exactly there.
    {"to save a clip", QAccessible::WordBoundary, 14, {"a ", 8}, {"clip", 10}, {"", 14}},
    {"to save a clip", QAccessible::WordBoundary, 99, {"a ", 8}, {"clip", 10}, {"", 14}},
    {"to save a clip", QAccessible::WordBoundary, 0, {"", 0}, {"to ", 0}, {"save ", 3}},
    {"to save a clip", QAccessible::WordBoundary, 2, {"", 0}, {"to ", 0}, {"save ", 3}},
    {"to save a clip", QAccessible::WordBoundary, 5, {"to ", 0}, {"save ", 3}, {"a ", 8}},
    {"Clips", QAccessible::WordBoundary, 5, {"", 0}, {"Clips", 0}, {"", 5}},
    {"Clip twenty", QAccessible::WordBoundary, 11, {"Clip ", 0}, {"twenty", 5}, {"", 11}},
    {"ann smith", QAccessible::SentenceBoundary, 9, {"", 0}, {"ann smith", 0}, {"", 9}},
    {"Saved. Open it now.", QAccessible::SentenceBoundary, 19, {"Saved. ", 0}, {"Open it now.", 7}, {"", 19}},
    {"Saved. Open it now.", QAccessible::SentenceBoundary, 0, {"", 0}, {"Saved. ", 0}, {"Open it now.", 7}},
    {"abc", QAccessible::CharBoundary, 3, {"c", 2}, {"", 3}, {"", 3}},
    {"abc", QAccessible::CharBoundary, 0, {"", 0}, {"a", 0}, {"b", 1}},
    {"one\ntwo", QAccessible::LineBoundary, 7, {"one\n", 0}, {"two", 4}, {"", 7}},
    {"one\ntwo", QAccessible::LineBoundary, 3, {"", 0}, {"one\n", 0}, {"two", 4}},
    {"one\ntwo\n", QAccessible::LineBoundary, 8, {"two\n", 4}, {"", 8}, {"", 8}},
    {"one\r\ntwo", QAccessible::ParagraphBoundary, 0, {"", 0}, {"one\r\n", 0}, {"two", 5}},
    {"to save", QAccessible::NoBoundary, 3, {"", 0}, {"to save", 0}, {"", 7}},
    {"to save", QAccessible::LineBoundary, 7, {"", 0}, {"to save", 0}, {"", 7}},
    {"", QAccessible::WordBoundary, 0, {"", 0}, {"", 0}, {"", 0}},
    {"", QAccessible::CharBoundary, 0, {"", 0}, {"", 0}, {"", 0}},
    {"", QAccessible::LineBoundary, 0, {"", 0}, {"", 0}, {"", 0}},
    // A character outside the basic plane is one character, as are a base and its accent.
    {k_emoji, QAccessible::CharBoundary, 1, {"a", 0}, {k_emoji.mid(1, 2), 1}, {"z", 2}},
    {k_emoji, QAccessible::WordBoundary, 3, {k_emoji.left(3), 0}, {"z", 2}, {"", 3}},
    {k_marked, QAccessible::CharBoundary, 1, {"", 0}, {k_marked.left(2), 0}, {"t", 2}},
    {k_hebrew, QAccessible::WordBoundary, 9, {k_hebrew.left(5), 0}, {k_hebrew.mid(5), 5}, {"", 9}},
    {k_hebrew, QAccessible::WordBoundary, 0, {"", 0}, {k_hebrew.left(5), 0}, {k_hebrew.mid(5), 5}},
};

TEST(TextBoundaries, EachBoundaryGivesTheItemBeforeAtAndAfterAnOffset) {
    Texts t;
    Watchdog watchdog(std::chrono::seconds(20));
    for (const BoundaryCase& c : k_cases) {
        const auto texts = t.holding(c.text);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            SCOPED_TRACE(std::string(i == 0 ? "label " : "field ") + boundary_name(c.type) + " at " +
                         std::to_string(c.offset) + " of \"" + c.text.toStdString() + "\"");
            ASSERT_NE(texts[i], nullptr);
            for (const auto& [which, item] :
                 {std::pair{TextItem::before, c.before}, {TextItem::at, c.at}, {TextItem::after, c.after}}) {
                watchdog.calling(std::string(item_name(which)) + " " + boundary_name(c.type) + " " +
                                 std::to_string(c.offset) + " of \"" + c.text.toStdString() + "\"");
                const Answer got = ask(texts[i], which, c.offset, c.type);
                EXPECT_EQ(got.text.toStdString(), item.text.toStdString()) << item_name(which);
                EXPECT_EQ(got.start, item.start) << item_name(which);
                EXPECT_EQ(got.end, item.start + CodePoints(item.text).count()) << item_name(which);
            }
        }
    }
}

// Every boundary at every offset, and past both ends, of texts of every kind: each call answers,
// its item is the text between its offsets, the item at an offset holds it, its neighbours touch
// it, and the items at offsets read in turn make up the whole text.
TEST(TextBoundaries, EveryBoundaryAnswersAtEveryOffsetOfAnyText) {
    Texts t;
    Watchdog watchdog(std::chrono::seconds(20));
    const QString texts[] = {
        "",
        "Clips",
        "to save a clip",
        "  Jul 21 · 16:15:29  ",
        "Saved. Open it now! Then go... (maybe)",
        "one\ntwo\n\nfour",
        "x\r\ny\u2028z\u2029w",
        k_emoji + " " + k_emoji,
        k_marked,
        k_hebrew + " abc 12, " + k_hebrew,
        QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"),
    };
    for (const QString& text : texts) {
        const auto interfaces = t.holding(text);
        for (std::size_t i = 0; i < interfaces.size(); ++i) {
            QAccessibleTextInterface* node = interfaces[i];
            ASSERT_NE(node, nullptr);
            const int count = node->characterCount();
            ASSERT_EQ(count, CodePoints(text).count());
            for (const QAccessible::TextBoundaryType type : k_boundaries) {
                const std::string where = std::string(i == 0 ? "label " : "field ") + boundary_name(type) + " of \"" +
                                          text.toStdString() + "\"";
                SCOPED_TRACE(where);
                QString read;
                for (int offset = -2; offset <= count + 2; ++offset) {
                    Answer got[3];
                    for (const TextItem which : k_items) {
                        watchdog.calling(std::string(item_name(which)) + " " + std::to_string(offset) + ", " + where);
                        const Answer answer = ask(node, which, offset, type);
                        EXPECT_LE(0, answer.start) << item_name(which) << " " << offset;
                        EXPECT_LE(answer.start, answer.end) << item_name(which) << " " << offset;
                        EXPECT_LE(answer.end, count) << item_name(which) << " " << offset;
                        EXPECT_EQ(answer.text.toStdString(), node->text(answer.start, answer.end).toStdString())
                            << item_name(which) << " " << offset;
                        got[int(which)] = answer;
                    }
                    const Answer& before = got[int(TextItem::before)];
                    const Answer& at = got[int(TextItem::at)];
                    const Answer& after = got[int(TextItem::after)];
                    const int inside = std::clamp(offset, 0, count);
                    if (inside < count) {
                        EXPECT_LE(at.start, inside) << offset;
                        EXPECT_LT(inside, at.end) << offset;
                    } else {
                        EXPECT_EQ(at.end, count) << offset;
                    }
                    // Nothing before the first item, nothing after the last; else the neighbours touch.
                    if (at.start == 0) {
                        EXPECT_EQ(std::pair(before.start, before.end), std::pair(0, 0)) << offset;
                    } else {
                        EXPECT_EQ(before.end, at.start) << offset;
                        EXPECT_LT(before.start, before.end) << offset;
                    }
                    if (at.end == count) {
                        EXPECT_EQ(std::pair(after.start, after.end), std::pair(count, count)) << offset;
                    } else {
                        EXPECT_EQ(after.start, at.end) << offset;
                        EXPECT_LT(after.start, after.end) << offset;
                    }
                    if (offset >= 0 && offset < count && at.start == offset) read += at.text;
                }
                EXPECT_EQ(read.toStdString(), text.toStdString());
            }
        }
    }
}

TEST(TextBoundaries, APasswordAnswersWithItsMaskOnly) {
    Texts t;
    Watchdog watchdog(std::chrono::seconds(20));
    const QString secret = QStringLiteral("hunter 22. Yes");
    t.scene.item("password")->setProperty("text", secret);
    settle();
    QQuickItem* input = t.input("password");
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(input->property("text").toString(), secret);
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(input)->textInterface();
    ASSERT_NE(text, nullptr);
    const QChar mask = input->property("passwordCharacter").toString().front();
    ASSERT_EQ(text->characterCount(), secret.size());
    for (const QAccessible::TextBoundaryType type : k_boundaries) {
        for (int offset = 0; offset <= secret.size(); ++offset) {
            for (const TextItem which : k_items) {
                watchdog.calling(std::string(item_name(which)) + " " + boundary_name(type) + " of a password");
                const Answer got = ask(text, which, offset, type);
                EXPECT_EQ(got.text.toStdString(), QString(got.end - got.start, mask).toStdString())
                    << boundary_name(type) << " " << offset;
            }
        }
    }
}

// What the platform would hear: each accessibility event as the program's handler hands it on.
struct Heard {
    QAccessible::Event type;
    QObject* object;
    int position;
    QString removed;
    QString inserted;
};
std::vector<Heard> g_heard;

void hear(QAccessibleEvent* event) {
    Heard heard{event->type(), event->object(), -1, {}, {}};
    switch (event->type()) {
        case QAccessible::TextInserted: {
            auto* inserted = static_cast<QAccessibleTextInsertEvent*>(event);
            heard.position = inserted->changePosition();
            heard.inserted = inserted->textInserted();
            break;
        }
        case QAccessible::TextRemoved: {
            auto* removed = static_cast<QAccessibleTextRemoveEvent*>(event);
            heard.position = removed->changePosition();
            heard.removed = removed->textRemoved();
            break;
        }
        case QAccessible::TextUpdated: {
            auto* updated = static_cast<QAccessibleTextUpdateEvent*>(event);
            heard.position = updated->changePosition();
            heard.removed = updated->textRemoved();
            heard.inserted = updated->textInserted();
            break;
        }
        case QAccessible::ValueChanged:
            heard.inserted = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
            break;
        default:
            break;
    }
    g_heard.push_back(heard);
}

// Puts `hear` where the platform's bridge takes the program's events, for the listener's life.
// Qt hands events to the installed handler only while a tool is connected, which no bridge tells
// it here, so `tell` hands them over as Qt would.
struct Listening {
    Listening() {
        g_heard.clear();
        QAccessible::installUpdateHandler(hear);
        install_text_accessibility();
        handler = QAccessible::installUpdateHandler(nullptr);
        QAccessible::installUpdateHandler(handler);
    }
    ~Listening() {
        QAccessible::installUpdateHandler(nullptr);
        install_text_accessibility();
    }
    void tell(QAccessibleEvent* event) const { handler(event); }

    QAccessible::UpdateHandler handler = nullptr;
};

// Qt Quick tells of a change made by the program (the form emptying the password after Enter) or by
// a tool's set-value with the input's whole text before and after, and of other edits with the
// text put in or taken out. A password's events carry its mask, by characters; a field that shows
// its text (the second-factor code) and a label keep theirs.
TEST(TextEvents, APasswordsEventsCarryItsMaskOnly) {
    Texts t;
    QQuickItem* password = t.input("password");
    QQuickItem* code = t.input("field");
    QQuickItem* label = t.scene.item("label");
    ASSERT_NE(password, nullptr);
    ASSERT_NE(code, nullptr);
    const QString mask = password->property("passwordCharacter").toString();
    ASSERT_EQ(mask.size(), 1);
    const auto masked = [&](int characters) { return QString(characters, mask.front()); };
    const QString emoji_secret = k_emoji + "hunter22";  // eleven characters, twelve UTF-16 units

    struct Case {
        const char* what;
        QQuickItem* item;
        QString text_now;
        std::function<std::unique_ptr<QAccessibleEvent>(QObject*)> event;
        Heard expected;
    };
    const auto update = [](int position, QString old_text, QString new_text) {
        return [=](QObject* object) {
            return std::make_unique<QAccessibleTextUpdateEvent>(object, position, old_text, new_text);
        };
    };
    const Case cases[] = {
        {"password set by a tool",
         password,
         "hunter22",
         update(0, "", "hunter22"),
         {QAccessible::TextUpdated, password, 0, "", masked(8)}},
        {"password emptied after Enter",
         password,
         "",
         update(0, "wrongpw", ""),
         {QAccessible::TextUpdated, password, 0, masked(7), ""}},
        {"password replaced",
         password,
         "right",
         update(0, emoji_secret, "right"),
         {QAccessible::TextUpdated, password, 0, masked(11), masked(5)}},
        {"password typed into",
         password,
         emoji_secret,
         [](QObject* object) { return std::make_unique<QAccessibleTextInsertEvent>(object, 4, QString("hunter22")); },
         {QAccessible::TextInserted, password, 3, "", masked(8)}},
        {"password cut",
         password,
         k_emoji,
         [](QObject* object) { return std::make_unique<QAccessibleTextRemoveEvent>(object, 4, QString("hunter22")); },
         {QAccessible::TextRemoved, password, 3, masked(8), ""}},
        {"password value",
         password,
         "hunter22",
         [](QObject* object) { return std::make_unique<QAccessibleValueChangeEvent>(object, QString("hunter22")); },
         {QAccessible::ValueChanged, password, -1, "", masked(8)}},
        {"code emptied after Enter",
         code,
         "",
         update(0, "123456", ""),
         {QAccessible::TextUpdated, code, 0, "123456", ""}},
        {"label",
         label,
         "Clip twenty",
         update(0, "Clip one", "Clip twenty"),
         {QAccessible::TextUpdated, label, 0, "Clip one", "Clip twenty"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (c.item == label ? label : c.item)->setProperty("text", c.text_now);
        settle();
        Listening listening;
        const std::unique_ptr<QAccessibleEvent> event = c.event(c.item);
        ASSERT_NE(listening.handler, hear) << "the program's own handler takes the events first";
        listening.tell(event.get());
        ASSERT_EQ(g_heard.size(), 1u);
        const Heard& heard = g_heard.front();
        EXPECT_EQ(heard.type, c.expected.type);
        EXPECT_EQ(heard.object, c.expected.object);
        EXPECT_EQ(heard.position, c.expected.position);
        EXPECT_EQ(heard.removed.toStdString(), c.expected.removed.toStdString());
        EXPECT_EQ(heard.inserted.toStdString(), c.expected.inserted.toStdString());
    }
}

// Where a field's characters are to a tool: each has a box of its own over what it draws, the
// boxes follow the direction of writing, and the middle of each leads back to its character, in
// left-to-right, right-to-left and mixed text alike.
TEST(TextGeometry, EachCharacterOfAFieldHasItsOwnBoxAndItsMiddleLeadsBackToIt) {
    Texts t;
    struct Case {
        QString text;
        // 1 when the characters run left to right, -1 right to left, 0 for a mix.
        int direction;
    };
    const Case cases[] = {
        {"ann smith", 1},
        {k_emoji, 1},
        {QString::fromUtf8("\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"), -1},
        {k_hebrew, -1},
        {"ab " + k_hebrew.left(4) + " cd", 0},
        {k_hebrew.left(4) + " ab 12 " + k_hebrew.mid(5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        t.holding(c.text);
        QQuickItem* input = t.input("field");
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(input)->textInterface();
        const int count = text->characterCount();
        ASSERT_EQ(count, CodePoints(c.text).count());
        const auto caret_x = [&](int offset) {
            QRectF caret;
            QMetaObject::invokeMethod(input, "positionToRectangle", Q_RETURN_ARG(QRectF, caret),
                                      Q_ARG(int, CodePoints(c.text).to_units(offset)));
            return input->mapToGlobal(caret.topLeft()).x();
        };
        std::vector<QRect> boxes;
        for (int offset = 0; offset < count; ++offset) {
            const QRect box = text->characterRect(offset);
            EXPECT_GE(box.width(), 3) << offset;
            EXPECT_EQ(text->offsetAtPoint(box.center()), offset) << offset;
            if (c.direction != 0) {
                // The caret before a character stands at its leading edge, the next at its trailing one.
                const qreal leading = c.direction > 0 ? box.left() : box.right() + 1;
                const qreal trailing = c.direction > 0 ? box.right() + 1 : box.left();
                EXPECT_NEAR(leading, caret_x(offset), 1.0) << offset;
                EXPECT_NEAR(trailing, caret_x(offset + 1), 1.0) << offset;
            }
            boxes.push_back(box);
        }
        int left = boxes.front().left();
        int right = boxes.front().right();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            left = std::min(left, boxes[i].left());
            right = std::max(right, boxes[i].right());
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                EXPECT_LE(boxes[i].intersected(boxes[j]).width(), 1) << i << " and " << j << " overlap";
            }
            if (i > 0 && c.direction != 0) {
                EXPECT_GT(c.direction * (boxes[i].center().x() - boxes[i - 1].center().x()), 0) << i;
            }
        }
        EXPECT_NEAR(right + 1 - left, input->property("contentWidth").toReal(), 2.0) << "the boxes span the text";
    }
}

const QString k_export_failure = QStringLiteral(
    "Could not export the clip: cannot write /home/ann/Videos/Galvony/Match point 2026-07-28 14-34-41 edit.mp4: "
    "No space left on device");

// Whether the pixel shows text drawn in white on the black window.
bool inked(const QImage& image, int x, int y) { return image.rect().contains(x, y) && qGray(image.pixel(x, y)) > 60; }

// A label reads as it shows: its line boundary gives the lines on screen, as many as its Text item
// lays out at its width (wrapped or broken), and each character has a box of its own on its line
// where the window draws it, so a tool can find the lines and words itself. The window's pixels
// are the judge: ink lies only in the boxes, and every box of a character that draws holds ink.
TEST(TextGeometry, ALabelReadsLineByLineAsShownAndEachCharacterHasItsBoxThere) {
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 900; height: 700; color: \"black\"\n"
        "  TextLabel { objectName: \"failure\"; x: 10; y: 10; width: 412; height: implicitHeight;\n"
        "              colour: \"white\"; wrapping: true }\n"
        "  TextLabel { objectName: \"centred\"; x: 450; y: 10; width: 260; height: implicitHeight;\n"
        "              colour: \"white\"; wrapping: true; font_size: 15; horizontal_alignment: Text.AlignHCenter }\n"
        "  TextLabel { objectName: \"breaks\"; x: 10; y: 200; width: 400; height: 60; colour: \"white\" }\n"
        "  TextLabel { objectName: \"hebrew\"; x: 450; y: 200; width: 120; height: implicitHeight;\n"
        "              colour: \"white\"; wrapping: true }\n"
        "  TextLabel { objectName: \"centred_in_row\"; x: 10; y: 320; width: 300; height: 36; colour: \"white\" }\n"
        "  TextLabel { objectName: \"bottom\"; x: 450; y: 320; width: 200; height: 140; colour: \"white\";\n"
        "              wrapping: true; vertical_alignment: Text.AlignBottom } }");
    QAccessible::setActive(true);
    struct Case {
        const char* name;
        QString text;
        int lines;
    };
    const QString hebrew = k_hebrew + " " + k_hebrew + " " + k_hebrew;
    const Case cases[] = {
        {"failure", k_export_failure, 3},
        {"centred", k_export_failure, 4},
        {"breaks", "Could not save clip:\nno space left on device", 2},
        {"hebrew", hebrew, 2},
        {"centred_in_row", "Frame rate", 1},
        {"bottom", "Changes here clear the replay buffer.", 2},
    };
    for (const Case& c : cases) s.item(c.name)->setProperty("text", c.text);
    settle();
    const QImage shot = s.window->grabWindow().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shot.isNull());
    const QPoint window_at = s.window->mapToGlobal(QPoint(0, 0));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* label = s.item(c.name);
        QQuickItem* shown = label->findChild<QQuickItem*>("TextLabelText");
        ASSERT_NE(shown, nullptr);
        ASSERT_EQ(shown->property("lineCount").toInt(), c.lines) << "the case's own premise";
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(label)->textInterface();
        ASSERT_NE(text, nullptr);
        const int count = text->characterCount();

        // One line per line on screen, together the whole text.
        const auto lines = testing::accessible_lines(text);
        ASSERT_EQ(lines.size(), std::size_t(c.lines));
        QString read;
        for (const auto& [from, to] : lines) read += text->text(from, to);
        EXPECT_EQ(read.toStdString(), c.text.toStdString());

        // Each character's box lies on its line: the boxes of one line share its band, and the
        // bands follow one another down the label.
        const QRect label_box = QAccessible::queryAccessibleInterface(label)->rect();
        std::vector<QRect> boxes;
        std::vector<int> line_of;
        for (std::size_t line = 0; line < lines.size(); ++line) {
            for (int offset = lines[line].first; offset < lines[line].second; ++offset) {
                const QRect box = text->characterRect(offset);
                EXPECT_GE(box.width(), 1) << offset;
                EXPECT_GT(box.height(), 0) << offset;
                EXPECT_TRUE(
                    label_box.adjusted(-1, -1, 1, 1).contains(QRect(label_box.left(), box.top(), 1, box.height())))
                    << offset << " lies within the label's height";
                if (!boxes.empty() && line_of.back() == int(line)) {
                    EXPECT_EQ(box.top(), boxes.back().top()) << offset;
                    EXPECT_EQ(box.bottom(), boxes.back().bottom()) << offset;
                } else if (!boxes.empty()) {
                    EXPECT_GE(box.top(), boxes.back().bottom()) << offset << " starts line " << line;
                }
                boxes.push_back(box);
                line_of.push_back(int(line));
                const QString character = text->text(offset, offset + 1);
                if (character.trimmed().isEmpty()) continue;
                EXPECT_EQ(text->offsetAtPoint(box.center()), offset) << offset;
                // The box holds ink (a pixel's slack for antialiasing).
                const QRect where = box.translated(-window_at).adjusted(-1, -1, 1, 1);
                bool ink = false;
                for (int y = where.top(); y <= where.bottom() && !ink; ++y) {
                    for (int x = where.left(); x <= where.right() && !ink; ++x) ink = inked(shot, x, y);
                }
                EXPECT_TRUE(ink) << offset << " '" << character.toStdString() << "' draws nothing in its box";
            }
        }
        ASSERT_EQ(int(boxes.size()), count);
        // Every inked pixel of the label lies in a box (two pixels' slack for glyphs that reach over
        // their advance).
        const QRect area = label_box.translated(-window_at);
        int stray = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (!inked(shot, x, y)) continue;
                const QPoint at = QPoint(x, y) + window_at;
                const bool boxed = std::any_of(boxes.begin(), boxes.end(), [&](const QRect& box) {
                    return box.adjusted(-2, -2, 2, 2).contains(at);
                });
                if (!boxed) ++stray;
            }
        }
        EXPECT_EQ(stray, 0) << "inked pixels outside every character's box";
    }
}

// An elided label's characters lie where the window draws them: what it shows in boxes inside the
// label, each where it is drawn, and every character cut away in the ellipsis's box, where a point
// leads back to the first of them. Its text is still the whole text, line by line as shown. Cut at
// one line, at the last of two wrapped lines, at a line break, and in right-to-left text.
TEST(TextGeometry, AnElidedLabelBoxesWhatItShowsAndItsEllipsisStandsForWhatIsCut) {
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 900; height: 400; color: \"black\"\n"
        "  TextLabel { objectName: \"title\"; x: 10; y: 10; width: 178; height: 36; colour: \"white\";\n"
        "              font_size: 14; font_weight: Font.DemiBold; overflow: TextLabel.Elide }\n"
        "  TextLabel { objectName: \"wrapped\"; x: 300; y: 10; width: 150; height: 40; colour: \"white\";\n"
        "              wrapping: true; overflow: TextLabel.Elide; Component.onCompleted: height = 40 }\n"
        "  TextLabel { objectName: \"broken\"; x: 10; y: 100; width: 150; height: 20; colour: \"white\";\n"
        "              overflow: TextLabel.Elide }\n"
        "  TextLabel { objectName: \"hebrew\"; x: 300; y: 100; width: 90; height: 30; colour: \"white\";\n"
        "              overflow: TextLabel.Elide }\n"
        "  TextLabel { objectName: \"mixed\"; x: 10; y: 200; width: 120; height: 30; colour: \"white\";\n"
        "              overflow: TextLabel.Elide }\n"
        "  TextLabel { objectName: \"emoji\"; x: 300; y: 200; width: 100; height: 30; colour: \"white\";\n"
        "              overflow: TextLabel.Elide } }");
    QAccessible::setActive(true);
    struct Case {
        const char* name;
        QString text;
        int lines;
        // 1 when the ellipsis ends the line on the right, -1 on the left.
        int direction;
    };
    const Case cases[] = {
        {"title", "An extraordinarily long clip title that keeps going past the end of its card row", 1, 1},
        {"wrapped", k_export_failure, 2, 1},
        {"broken", "Could not save clip:\nno space left on device", 1, 1},
        {"hebrew", k_hebrew + " " + k_hebrew + " " + k_hebrew, 1, -1},
        {"mixed", "Clip " + k_hebrew + " of the evening match", 1, 1},
        {"emoji", QString("Clip ") + k_emoji + k_emoji + k_emoji + k_emoji + " of the day", 1, 1},
    };
    for (const Case& c : cases) s.item(c.name)->setProperty("text", c.text);
    settle();
    const QImage shot = s.window->grabWindow().convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(shot.isNull());
    const QPoint window_at = s.window->mapToGlobal(QPoint(0, 0));
    const auto ink_in = [&](const QRect& box) {
        const QRect where = box.translated(-window_at);
        for (int y = where.top(); y <= where.bottom(); ++y) {
            for (int x = where.left(); x <= where.right(); ++x) {
                if (inked(shot, x, y)) return true;
            }
        }
        return false;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* label = s.item(c.name);
        QQuickItem* shown = label->findChild<QQuickItem*>("TextLabelText");
        ASSERT_TRUE(shown->property("truncated").toBool()) << "the case's own premise";
        ASSERT_EQ(shown->property("lineCount").toInt(), c.lines) << "the case's own premise";
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(label);
        QAccessibleTextInterface* text = node->textInterface();
        ASSERT_NE(text, nullptr);
        const int count = text->characterCount();
        ASSERT_EQ(count, CodePoints(c.text).count());
        EXPECT_EQ(text->text(0, count).toStdString(), c.text.toStdString());
        const auto lines = testing::accessible_lines(text);
        ASSERT_EQ(lines.size(), std::size_t(c.lines));
        EXPECT_EQ(lines.back().second, count) << "the last line shown holds what is cut";

        // Every box inside the label; those cut away, from the first of them to the end, share one.
        const QRect label_box = node->rect();
        std::vector<QRect> boxes;
        for (int offset = 0; offset < count; ++offset) {
            boxes.push_back(text->characterRect(offset));
            EXPECT_TRUE(label_box.adjusted(-1, -1, 1, 1).contains(boxes.back()))
                << offset << " at " << boxes.back().x() << " lies outside the label";
        }
        int cut = count - 1;
        while (cut > 0 && boxes[cut - 1] == boxes.back()) --cut;
        ASSERT_LT(cut, count - 1) << "several characters are cut away";
        ASSERT_GT(cut, 0);
        const QRect ellipsis = boxes.back();
        EXPECT_TRUE(ink_in(ellipsis.adjusted(-1, -1, 1, 1))) << "the ellipsis's box shows nothing";
        EXPECT_EQ(text->offsetAtPoint(ellipsis.center()), cut);
        for (int offset = 0; offset < cut; ++offset) {
            const QString character = text->text(offset, offset + 1);
            if (character.trimmed().isEmpty()) continue;
            EXPECT_EQ(text->offsetAtPoint(boxes[offset].center()), offset) << offset;
            EXPECT_TRUE(ink_in(boxes[offset].adjusted(-1, -1, 1, 1)))
                << offset << " '" << character.toStdString() << "' draws nothing in its box";
        }

        // Every inked pixel of the label lies in a box, and the ellipsis ends its line.
        const QRect area = label_box.translated(-window_at);
        int stray = 0;
        int line_end = c.direction > 0 ? area.left() : area.right();
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (!inked(shot, x, y)) continue;
                const QPoint at = QPoint(x, y) + window_at;
                if (std::none_of(boxes.begin(), boxes.end(),
                                 [&](const QRect& box) { return box.adjusted(-2, -2, 2, 2).contains(at); })) {
                    ++stray;
                }
                if (at.y() >= ellipsis.top() && at.y() <= ellipsis.bottom()) {
                    line_end = c.direction > 0 ? std::max(line_end, x) : std::min(line_end, x);
                }
            }
        }
        EXPECT_EQ(stray, 0) << "inked pixels outside every character's box";
        EXPECT_TRUE(ellipsis.adjusted(-2, 0, 2, 0).contains(QPoint(line_end, ellipsis.top()) + window_at))
            << "the line's ink ends at " << line_end + window_at.x() << ", the ellipsis spans " << ellipsis.left()
            << " to " << ellipsis.right();
    }
}

// A page scrolled in a window: what lies wholly outside the window is off screen to a tool, as the
// toolkit's own items report it, and what shows even in part is not.
TEST(TextState, ATextOutsideItsWindowIsOffScreen) {
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 700; height: 200\n"
        "  Flickable { objectName: \"page\"; anchors.fill: parent; contentHeight: 1400\n"
        "    TextLabel { objectName: \"above\"; y: 0; text: \"Jul 28 · 14:34:41\" }\n"
        "    TextField { objectName: \"field_above\"; y: 100; width: 300; text: \"ann\" }\n"
        "    TextLabel { objectName: \"edge\"; y: 290; text: \"Half shown\" }\n"
        "    TextLabel { objectName: \"inside\"; y: 350; text: \"Clip 3\" }\n"
        "    TextField { objectName: \"field_inside\"; y: 400; width: 300; text: \"ann\" }\n"
        "    TextLabel { objectName: \"below\"; y: 1000; text: \"Jul 21 · 16:15:29\" }\n"
        "    TextField { objectName: \"field_below\"; y: 1100; width: 300; text: \"ann\" }\n"
        "    Rectangle { objectName: \"picture\"; y: 1000; width: 20; height: 20;\n"
        "                Accessible.role: Accessible.Graphic; Accessible.name: \"Thumbnail\" } } }");
    QAccessible::setActive(true);
    s.item("page")->setProperty("contentY", 300);
    settle();
    struct Case {
        const char* name;
        bool offscreen;
    };
    const Case cases[] = {
        {"above", true},         {"field_above", true}, {"edge", false},       {"inside", false},
        {"field_inside", false}, {"below", true},       {"field_below", true}, {"picture", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* item = s.item(c.name);
        ASSERT_NE(item, nullptr);
        if (QQuickItem* input = item->findChild<QQuickItem*>("TextFieldInput")) item = input;
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state().offscreen, c.offscreen);
        EXPECT_FALSE(node->state().invisible);
    }
}

// A page whose scrolling area starts below an opaque header and ends above the window's bottom, as
// the library and the settings page have it. A text or picture that the area (or a clipping part
// inside it, such as a card's thumbnail) cuts away wholly is off screen to a tool, even where it
// lies inside the window; one that shows even in part is not.
TEST(TextState, ATextOrPictureClippedAwayByWhatHoldsItIsOffScreen) {
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 700; height: 600\n"
        "  Rectangle { width: 700; height: 100; z: 1; color: \"black\" }\n"
        "  Flickable { objectName: \"grid\"; y: 100; width: 700; height: 200; clip: true; contentHeight: 2000\n"
        "    TextLabel { objectName: \"under_header\"; y: 220; text: \"0:10\" }\n"
        "    ImageItem { objectName: \"picture_under_header\"; y: 200; width: 60; height: 34;\n"
        "                Accessible.role: Accessible.Graphic; Accessible.name: \"Clip 3\" }\n"
        "    TextLabel { objectName: \"at_top_edge\"; y: 290; text: \"Half shown\" }\n"
        "    ImageItem { objectName: \"picture_inside\"; x: 100; y: 350; width: 60; height: 34;\n"
        "                Accessible.role: Accessible.Graphic; Accessible.name: \"Clip 9\" }\n"
        "    Item { y: 400; width: 200; height: 40; clip: true\n"
        "      TextLabel { objectName: \"inside_card\"; y: 10; text: \"Clip 9\" }\n"
        "      TextLabel { objectName: \"cut_by_card\"; y: 50; text: \"0:04\" } }\n"
        "    TextLabel { objectName: \"below_grid\"; y: 520; text: \"Today 14:02\" }\n"
        "    ImageItem { objectName: \"picture_below_grid\"; y: 540; width: 60; height: 34;\n"
        "                Accessible.role: Accessible.Graphic; Accessible.name: \"Clip 12\" } }\n"
        "  PageScrollView { objectName: \"settings\"; y: 400; width: 700; height: 100; clip: true;\n"
        "                   contentWidth: 700; contentHeight: 600\n"
        "    Item { width: 700; height: 600\n"
        "      TextLabel { objectName: \"in_view\"; y: 20; text: \"Frame rate\" }\n"
        "      TextLabel { objectName: \"below_view\"; y: 150; text: \"Sound when saving\" } } } }");
    QAccessible::setActive(true);
    QImage picture(64, 36, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    for (const char* name : {"picture_under_header", "picture_inside", "picture_below_grid"}) {
        ASSERT_NE(s.item(name), nullptr) << name;
        s.item(name)->setProperty("image", picture);
    }
    s.item("grid")->setProperty("contentY", 300);
    settle();
    struct Case {
        const char* name;
        bool offscreen;
    };
    const Case cases[] = {
        {"under_header", true}, {"picture_under_header", true}, {"at_top_edge", false}, {"picture_inside", false},
        {"inside_card", false}, {"cut_by_card", true},          {"below_grid", true},   {"picture_below_grid", true},
        {"in_view", false},     {"below_view", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQuickItem* item = s.item(c.name);
        ASSERT_NE(item, nullptr);
        const QRectF where = testing::scene_rect(item);
        ASSERT_TRUE(QRectF(0, 0, 700, 600).contains(where)) << "inside the window";
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(item);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->state().offscreen, c.offscreen);
        EXPECT_FALSE(node->state().invisible);
    }
}

// A picture is a node of its window's accessible tree only while it shows one: an image, shown,
// with room for it. A tool keeps what it read of a node, so one met before its picture came would
// stay a node without a place; as a node, a picture always has its place and shows.
TEST(PictureNode, APictureIsANodeOnlyWhileItShowsOne) {
    QmlScene s(
        "import QtQuick\nimport Galvony.Ui\n"
        "Window { width: 300; height: 200\n"
        "  Item { objectName: \"card\"; width: 300; height: 200\n"
        "    ImageItem { objectName: \"picture\"; width: 120; height: 68;\n"
        "                Accessible.role: Accessible.Graphic; Accessible.name: \"Clip 3\" } } }");
    QQuickItem* picture = s.item("picture");
    ASSERT_NE(picture, nullptr);
    QImage thumbnail(160, 90, QImage::Format_RGB32);
    thumbnail.fill(Qt::darkCyan);
    const auto set_image = [&](const QImage& image) { picture->setProperty("image", image); };

    struct Step {
        const char* what;
        std::function<void()> act;
        bool node;
    };
    const Step steps[] = {
        {"no image yet", [] {}, false},
        {"the thumbnail comes", [&] { set_image(thumbnail); }, true},
        {"hidden", [&] { picture->setVisible(false); }, false},
        {"shown again", [&] { picture->setVisible(true); }, true},
        {"its card hidden", [&] { s.item("card")->setVisible(false); }, false},
        {"its card shown", [&] { s.item("card")->setVisible(true); }, true},
        {"no room", [&] { picture->setWidth(0); }, false},
        {"room again", [&] { picture->setWidth(120); }, true},
        {"the thumbnail dropped", [&] { set_image(QImage()); }, false},
        {"hidden without an image", [&] { picture->setVisible(false); }, false},
        {"shown without an image", [&] { picture->setVisible(true); }, false},
        {"hidden again", [&] { picture->setVisible(false); }, false},
        {"the thumbnail comes while hidden", [&] { set_image(thumbnail); }, false},
        {"then shown", [&] { picture->setVisible(true); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        const auto tree = testing::accessible_tree(s.window);
        const auto found = std::find_if(tree.begin(), tree.end(),
                                        [&](const testing::AccessibleNode& node) { return node.object == picture; });
        ASSERT_EQ(found != tree.end(), step.node);
        if (!step.node) continue;
        EXPECT_EQ(found->role, QAccessible::Graphic);
        EXPECT_EQ(found->name, "Clip 3");
        EXPECT_FALSE(found->state.invisible);
        EXPECT_FALSE(found->interface->rect().isEmpty());
    }
}

}  // namespace
}  // namespace galvony::ui
