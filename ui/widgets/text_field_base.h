#pragma once

#include <QtQml/qqmlregistration.h>

#include <QMetaObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>

namespace galvony::ui {

// The edit logic of TextField. `text` is the bound value, written from C++ when the input's text
// changes away from it, so that a user's binding on it (`text: p`, `onEdited: p = text`) survives
// the edit: the link stays two-way.
//
// It also keeps the keys where the user can see and use them. A field that takes the keys by Tab or
// from the program brings itself into view in every view that scrolls around it. A field that loses
// them because it was disabled or removed would leave them on whatever holds it, an item that uses no
// key and that a tool hears as a nameless pane; the nearest view around it that names a home for the
// keys (`keys_home`) takes them there instead, and a field disabled for a while takes them back when
// it is enabled again, if they are still at that home.
class TextFieldBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE set_text NOTIFY text_changed)
    // The text input that takes the keys.
    Q_PROPERTY(QQuickItem* input READ input WRITE set_input NOTIFY input_item_changed)

public:
    explicit TextFieldBase(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void set_text(const QString& text);
    QQuickItem* input() const { return input_; }
    void set_input(QQuickItem* input);

    // The input's text, after any change of it: an edit when it differs from `text`, whoever made
    // it (typing, pasting, an assistive tool's set-value); the same text is the bound value arriving.
    Q_INVOKABLE void input_changed(const QString& shown);
    // Takes the keys if a field of the same view let them fall to its home and nothing has taken
    // them since: a step that replaces the one the user was typing in. False when it did not.
    Q_INVOKABLE bool take_fallen_keys();

signals:
    void text_changed();
    void input_item_changed();
    // After `text` has taken an edit.
    void edited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // The nearest item around the field that names a home for the keys, or null.
    QQuickItem* keys_view() const;
    // Whether `holder`, which has the keys now, is an item around the input up to `view`: where
    // they rest when the input can no longer hold them.
    bool fell_to(QQuickItem* holder, QQuickItem* view) const;
    void show_in_view();
    // Once more after the next layout pass: a field that takes the keys as it is made is placed later.
    void show_in_view_after_layout();
    void take_keys_back();

    QString text_;
    QPointer<QQuickItem> input_;
    // The view whose home took this field's keys when it was disabled.
    QPointer<QQuickItem> parked_in_;
    QMetaObject::Connection after_layout_;
};

}  // namespace galvony::ui
