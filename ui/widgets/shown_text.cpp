/*
 * Reduces a path to a file name fit for one line.
 */
#include "shown_text.h"

#include "galvony/platform/one_line.h"

namespace galvony::ui {

QString ShownText::file_name(const QString& path) {
    // Without a slash, lastIndexOf gives -1, so mid(0) keeps the whole path.
    return QString::fromStdString(one_line(path.mid(path.lastIndexOf(u'/') + 1).toStdString()));
}

}  // namespace galvony::ui
