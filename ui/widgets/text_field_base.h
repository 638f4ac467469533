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
// A field that takes the keys by Tab or from the program brings itself into view in every view that
// scrolls around it, so the user sees where the text goes.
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

signals:
    void text_changed();
    void input_item_changed();
    // After `text` has taken an edit.
    void edited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_in_view();
    // Once more after the next layout pass: a field that takes the keys as it is made is placed later.
    void show_in_view_after_layout();

    QString text_;
    QPointer<QQuickItem> input_;
    QMetaObject::Connection after_layout_;
};

}  // namespace galvony::ui
