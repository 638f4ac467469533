#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace galvony::ui {

// How the windows show text from outside; QML reads it as `ShownText`.
class ShownText : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ShownText(QObject* parent = nullptr) : QObject(parent) {}

    // The file's name without its folder, on one line. A backslash is part of a name here, not a
    // separator.
    Q_INVOKABLE static QString file_name(const QString& path);
};

}  // namespace galvony::ui
