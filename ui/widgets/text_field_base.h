#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>
#include <QString>

namespace galvony::ui {

// The edit logic of TextField. `text` is the bound value, written from C++ when the input's text
// changes away from it, so that a user's binding on it (`text: p`, `onEdited: p = text`) survives
// the edit: the link stays two-way.
class TextFieldBase : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE set_text NOTIFY text_changed)

public:
    explicit TextFieldBase(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void set_text(const QString& text);

    // The input's text, after any change of it: an edit when it differs from `text`, whoever made
    // it (typing, pasting, an assistive tool's set-value); the same text is the bound value arriving.
    Q_INVOKABLE void input_changed(const QString& shown);

signals:
    void text_changed();
    // After `text` has taken an edit.
    void edited();

private:
    QString text_;
};

}  // namespace galvony::ui
