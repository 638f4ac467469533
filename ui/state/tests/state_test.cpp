// The window's properties and global records: first values, change notification, callbacks.
#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QQmlComponent>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <memory>

#include "ui_test_support.h"

namespace galvony::ui {
namespace {

using testing::TestWindow;

TEST(UiState, FreshWindowHasTheFirstValues) {
    TestWindow t;
    // Stops the test here if creation failed, because the lines below dereference the window.
    ASSERT_TRUE(t.window);
    auto& p = t.props();
    EXPECT_EQ(p.view_state(), 0);
    EXPECT_EQ(p.status_text(), "Recording");
    EXPECT_TRUE(p.recording());
    EXPECT_EQ(p.hotkey_text(), "F8");
    EXPECT_TRUE(p.hotkey_available());
    EXPECT_EQ(p.fps_index(), 1);
    EXPECT_EQ(p.clip_length_index(), 1);
    EXPECT_TRUE(p.clip_sound());
    // Row 0 is a valid index, so -1 stands for no clip.
    EXPECT_EQ(p.delete_index(), -1);
    EXPECT_FLOAT_EQ(p.editor_duration(), 1.0f);
    EXPECT_FLOAT_EQ(p.editor_frame_step(), 1.0f / 60.0f);
    EXPECT_FALSE(p.notice_visible());
    // No model has been set, yet clips() can be dereferenced: the getter falls back to an empty
    // list.
    EXPECT_EQ(p.clips()->rowCount(), 0);

    EXPECT_TRUE(t.window->discord().add_clips());
    EXPECT_TRUE(t.window->overlay().enabled());
    EXPECT_TRUE(t.window->update().check_on_launch());
    // Holds on a light platform too, because the window sets scheme 1 and dark() then ignores the
    // palette.
    EXPECT_TRUE(t.window->scheme().dark());
    EXPECT_EQ(t.window->scheme().color_scheme(), 1);
    EXPECT_FLOAT_EQ(t.window->overlay().aspect(), 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(t.window->overlay().scale(), 1.0f);
    EXPECT_FLOAT_EQ(t.window->overlay().y(), 0.5f);
    EXPECT_FLOAT_EQ(t.window->overlay().x(), 0.0f);
    EXPECT_EQ(t.window->medal().state(), 0);
    EXPECT_EQ(t.window->medal().uploads()->rowCount(), 0);
    EXPECT_TRUE(t.window->update().new_version().isEmpty());
}

// A value of the property's type that differs from `current`.
QVariant another_value(const QVariant& current, QObject* owner) {
    // Covers the property types the records use; a new type needs a branch here, or the
    // notification test stops at its validity check.
    switch (current.metaType().id()) {
        case QMetaType::Int:
            return current.toInt() + 1;
        case QMetaType::Bool:
            return !current.toBool();
        case QMetaType::Float:
            return current.toFloat() + 0.5f;
        case QMetaType::QString:
            return current.toString() + "x";
        case QMetaType::QImage: {
            // Images are compared by cache key, so a newly created image differs from the current
            // one whatever its pixels are.
            QImage image(2, 2, QImage::Format_ARGB32);
            image.fill(Qt::red);
            return image;
        }
        default:
            break;
    }
    // Kept out of the switch because the id of this pointer type is assigned at run time and
    // cannot be a case label.
    if (current.metaType() == QMetaType::fromType<QAbstractItemModel*>()) {
        // The record becomes the model's parent and frees it. The property keeps only a weak
        // pointer and would not.
        return QVariant::fromValue<QAbstractItemModel*>(new QStandardItemModel(owner));
    }
    // An invalid variant tells the caller that the type is not handled.
    return {};
}

TEST(UiState, EveryWritablePropertyNotifiesOnlyOnARealChange) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    // The main window's record and the five global ones, so properties added to them are tested
    // without editing this list.
    std::vector<QObject*> records = {&t.props(),           &t.window->discord(), &t.window->medal(),
                                     &t.window->overlay(), &t.window->update(),  &t.window->scheme()};
    int checked = 0;
    for (QObject* record : records) {
        const QMetaObject* meta = record->metaObject();
        // Starting at the offset leaves out inherited properties such as objectName.
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
            const QMetaProperty property = meta->property(i);
            // Skips derived values such as SchemeState.dark, which has no setter.
            if (!property.isWritable()) continue;
            SCOPED_TRACE(std::string(meta->className()) + "." + property.name());
            ASSERT_TRUE(property.hasNotifySignal());
            QSignalSpy spy(record, property.notifySignal());
            const QVariant first = property.read(record);
            // For an unset model property the value read is the shared empty model. The setter
            // compares with the getter's result, so writing it back stays silent as well.
            property.write(record, first);
            EXPECT_EQ(spy.count(), 0) << "writing the same value";
            const QVariant other = another_value(first, record);
            ASSERT_TRUE(other.isValid()) << first.metaType().name();
            property.write(record, other);
            // The count is cumulative: one signal from this write, and still one after the
            // repeated write below.
            EXPECT_EQ(spy.count(), 1) << "writing a new value";
            property.write(record, other);
            EXPECT_EQ(spy.count(), 1) << "writing the new value again";
            ++checked;
        }
    }
    // Guards against a loop that passes because it found little or nothing to check.
    EXPECT_GT(checked, 80);
}

TEST(UiState, CallbacksWithoutHandlersDoNothing) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    t.props().open_clips_folder();
    t.props().hotkey_captured("a", true, false, false, false);
    t.window->medal().sign_in("user", "secret");
    t.window->overlay().update_preview(2.5f);
    // The one callback here with a result: without a handler it yields an empty string.
    EXPECT_TRUE(t.props().format_time(75.0f, false).isEmpty());
}

TEST(UiState, InstallingAHandlerReleasesThePreviousOne) {
    MainWindowState props(nullptr);
    auto token = std::make_shared<int>(0);
    int first_calls = 0;
    int second_calls = 0;
    props.callbacks.delete_clip.install([token, &first_calls](int) { ++first_calls; });
    // One reference is the local token, the other the copy captured by the installed handler.
    EXPECT_EQ(token.use_count(), 2);
    props.callbacks.delete_clip.install([&second_calls](int row) { second_calls += row; });
    EXPECT_EQ(token.use_count(), 1) << "the first handler's captures are gone";
    // Only the second handler runs and adds the row, so second_calls goes from 0 to 3 while
    // first_calls stays 0.
    props.delete_clip(3);
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second_calls, 3);
}

TEST(UiState, AHandlerMayReplaceItselfWhileItRuns) {
    MainWindowState props(nullptr);
    auto token = std::make_shared<int>(7);
    int seen = 0;
    props.callbacks.apply_settings.install([&props, token, &seen] {
        // Replaces the handler that is executing. Its captures must survive until it returns, or
        // reading token on the next line would touch freed memory.
        props.callbacks.apply_settings.install([] {});
        seen = *token;  // still alive until this call returns
    });
    props.apply_settings();
    EXPECT_EQ(seen, 7);
    // Once the call has returned, the replaced handler and its copy of token are gone.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(UiState, ABindingThatCallsFormatTimeRunsAgainOnceAHandlerIsInstalled) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    QQmlComponent component(&t.window->engine());
    // The comma expression reads handler_epoch only to make the binding depend on it. QML does not
    // track what a method call would return, so without that read the text would stay empty after
    // the install.
    component.setData(
        "import QtQuick\nimport Galvony.Ui\n"
        "QtObject { property string shown: MainWindow.handler_epoch, "
        "MainWindow.format_time(75, false) }",
        QUrl("qrc:/binding.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    EXPECT_EQ(object->property("shown").toString(), "");
    // Installing moves handler_epoch, which runs the binding again: 75 becomes "75 s".
    t.props().callbacks.format_time.install(
        [](float seconds, bool) { return QString("%1 s").arg(static_cast<int>(seconds)); });
    EXPECT_EQ(object->property("shown").toString(), "75 s");
}

TEST(UiState, TwoWindowsShareNothing) {
    TestWindow a;
    TestWindow b;
    ASSERT_TRUE(a.window && b.window);
    // Both windows are alive while only the first is changed, so the second must keep its first
    // values: 0, F8 and 1.
    a.window->medal().set_state(3);
    a.props().set_hotkey_text("Ctrl+F9");
    a.window->scheme().set_color_scheme(2);
    EXPECT_EQ(b.window->medal().state(), 0);
    EXPECT_EQ(b.props().hotkey_text(), "F8");
    EXPECT_EQ(b.window->scheme().color_scheme(), 1);
    EXPECT_NE(&a.window->medal(), &b.window->medal());
}

TEST(UiState, QmlReadsAndWritesTheSameRecordsAsCpp) {
    TestWindow t;
    ASSERT_TRUE(t.window);
    QQmlComponent component(&t.window->engine());
    component.setData(
        "import QtQuick\nimport Galvony.Ui\n"
        "QtObject { property int page: MainWindow.view_state\n"
        "           function sign_in() { MedalState.state = 3 } }",
        QUrl("qrc:/records.qml"));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    // C++ to QML: the setter's signal updates the page binding before the next line reads it.
    t.props().set_view_state(2);
    EXPECT_EQ(object->property("page").toInt(), 2);
    // QML to C++: the function writes the property directly and does not go through the sign_in
    // callback.
    QMetaObject::invokeMethod(object.get(), "sign_in");
    EXPECT_EQ(t.window->medal().state(), 3);
}

}  // namespace
}  // namespace galvony::ui
